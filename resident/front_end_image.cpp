#include "resident/front_end_image.h"

#include <cstdio>
#include <utility>

#include "engine/engine_block.h"
#include "platform/host_error.h"
#include "platform/machine/placement.h"
#include "resident/engine_loader.h"

namespace farlim {
namespace {

template <typename Image>
KeyRecorder::StoreLock store_under_lock(Image& image) {
  return [&image](const std::function<void()>& store) {
    if (!image.lock_waiting()) return false;
    store();
    image.unlock();
    image.mark_changed();
    return true;
  };
}

}  // namespace

void ensure_engine(MachineImage& image) {
  if (find_engine(image)) return;
  load_engine(image, placement::kDefaultFreeWords);
  std::fprintf(stderr, "farlim: FARLIM loaded into the machine image %s\n", image.path().c_str());
}

KeyRecorder::StoreLock locked_store(MachineImage& image) { return store_under_lock(image); }
KeyRecorder::StoreLock locked_store(ServedImage& image) { return store_under_lock(image); }

ServedImage::ServedImage(std::string path, MachineImage::FinalLink final_link, std::string program)
    : path_(std::move(path)), final_link_(final_link), program_(std::move(program)) {
  image_ = std::make_unique<MachineImage>(path_, MachineImage::Mode::create_if_absent, false,
                                          final_link_, MachineImage::Truncation::survived);
  ensure_engine(*image_);
  usable_ = true;
}

ServedImage::~ServedImage() = default;

// A change within the file open shows through its mapping: the file is looked at for the engine
// and never opened again for it, since a file opened for writing and closed again is one more
// change to whoever watches it, this front end included.
bool ServedImage::refresh(bool changed) {
  if (image_ && image_->still_served()) {
    if (changed || !usable_) look_for_engine();
    return usable_;
  }
  open_again();
  return usable_;
}

// The old mapping goes before the new one comes: the image is never mapped twice. A file whose
// status refuses it is not opened; one without the engine is kept open until it has it.
void ServedImage::open_again() {
  image_.reset();
  usable_ = false;
  if (const std::optional<std::string> why = MachineImage::refused_unopened(path_, final_link_))
    return unusable(*why);
  try {
    auto image = std::make_unique<MachineImage>(path_, MachineImage::Mode::read_existing, false,
                                                final_link_, MachineImage::Truncation::survived);
    if (!image->exists()) return unusable("it is not there");
    image_ = std::move(image);
  } catch (const HostError& error) {
    // The image's path leads the error's own words.
    std::string why = error.what();
    const std::string lead = "machine image " + path_ + ": ";
    if (why.rfind(lead, 0) == 0) why.erase(0, lead.size());
    return unusable(why);
  }
  look_for_engine();
}

void ServedImage::look_for_engine() {
  usable_ = find_engine(*image_).has_value();
  if (!usable_) return unusable("it holds no engine");
  if (!told_.empty())
    std::fprintf(stderr, "%s: machine image %s: served again\n", program_.c_str(), path_.c_str());
  told_.clear();
}

void ServedImage::unusable(const std::string& why) {
  if (told_ == why) return;
  told_ = why;
  std::fprintf(stderr,
               "%s: machine image %s: %s; every key passes as typed until it can be used again\n",
               program_.c_str(), path_.c_str(), why.c_str());
}

std::uint8_t ServedImage::read_byte(Segment segment, Offset offset) const {
  return usable_ ? image_->read_byte(segment, offset) : 0;
}

void ServedImage::write_byte(Segment segment, Offset offset, std::uint8_t value) {
  if (usable_) image_->write_byte(segment, offset, value);
}

std::uint16_t ServedImage::read_word(Segment segment, Offset offset) const {
  return usable_ ? image_->read_word(segment, offset) : 0;
}

void ServedImage::write_word(Segment segment, Offset offset, std::uint16_t value) {
  if (usable_) image_->write_word(segment, offset, value);
}

std::optional<long> ServedImage::control_program_process() const {
  return usable_ ? image_->control_program_process() : std::nullopt;
}

bool ServedImage::lock_waiting() { return usable_ && image_->lock_waiting(); }

void ServedImage::unlock() {
  if (usable_) image_->unlock();
}

void ServedImage::mark_changed() {
  if (usable_) image_->mark_changed();
}

}  // namespace farlim
