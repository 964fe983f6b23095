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
}

ServedImage::~ServedImage() = default;

// A change written into the file open is seen through its mapping; only one that took the
// engine away opens it again. Opening it at every change would itself be one: the close of a
// file open for writing is what a watcher sees of a farlim1.
bool ServedImage::refresh(bool changed) {
  if (image_ && image_->still_served() && (!changed || find_engine(*image_))) return true;
  open_again();
  return served();
}

// The old mapping goes before the new one comes: the image is never mapped twice.
void ServedImage::open_again() {
  image_.reset();
  try {
    auto image = std::make_unique<MachineImage>(path_, MachineImage::Mode::read_existing, false,
                                                final_link_, MachineImage::Truncation::survived);
    if (!image->exists()) return unusable("it is not there");
    if (!find_engine(*image)) return unusable("it holds no engine");
    image_ = std::move(image);
  } catch (const HostError& error) {
    // The image's path leads the error's own words.
    std::string why = error.what();
    const std::string lead = "machine image " + path_ + ": ";
    if (why.rfind(lead, 0) == 0) why.erase(0, lead.size());
    return unusable(why);
  }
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
  return image_ ? image_->read_byte(segment, offset) : 0;
}

void ServedImage::write_byte(Segment segment, Offset offset, std::uint8_t value) {
  if (image_) image_->write_byte(segment, offset, value);
}

std::uint16_t ServedImage::read_word(Segment segment, Offset offset) const {
  return image_ ? image_->read_word(segment, offset) : 0;
}

void ServedImage::write_word(Segment segment, Offset offset, std::uint16_t value) {
  if (image_) image_->write_word(segment, offset, value);
}

std::optional<long> ServedImage::control_program_process() const {
  return image_ ? image_->control_program_process() : std::nullopt;
}

bool ServedImage::lock_waiting() { return image_ && image_->lock_waiting(); }

void ServedImage::unlock() {
  if (image_) image_->unlock();
}

void ServedImage::mark_changed() {
  if (image_) image_->mark_changed();
}

}  // namespace farlim
