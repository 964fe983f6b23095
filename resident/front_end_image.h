// The machine image as every front end of the engine works on it: the engine loaded into an
// image without it, the image served all day through whatever happens to its file, and a
// recording's store under the image's lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/machine/machine_image.h"
#include "resident/key_recorder.h"

namespace farlim {

// Loads the engine with the default definition area into an image that has none, and says so
// on standard error; an image with the engine is left as it is.
void ensure_engine(MachineImage& image);

// The image of a front end that serves keys for as long as it runs (farlim x11, farlim evdev).
// Whatever becomes of its file (a backup copied over it, a new file moved into its place, a
// moment when it is short, unreadable, not a file or without the engine), the front end goes on:
// meanwhile the image reads as a machine without the engine, so that every key passes as typed,
// and once it can be used again it is served again. Each change is said once on standard error.
// As memory it is the image open now, read and written as hostile memory, or zeros.
class ServedImage final : public Memory {
 public:
  // Opens the image at `path` (created when there is none) and loads the engine into it when it
  // has none. Throws HostError when it cannot be used: the front end cannot start. `program`
  // leads its messages ("farlim evdev").
  ServedImage(std::string path, MachineImage::FinalLink final_link, std::string program);
  ~ServedImage() override;
  ServedImage(const ServedImage&) = delete;
  ServedImage& operator=(const ServedImage&) = delete;

  // Looks whether the file open is still the one the path names, whole and with the engine (a
  // few system calls, no reading of the file), and opens the path again when it is not, or when
  // a change that a watcher saw (`changed`) took the engine away. True when the image is served
  // now.
  bool refresh(bool changed = false);
  bool served() const { return image_ != nullptr; }
  const std::string& path() const { return path_; }

  std::uint8_t read_byte(Segment segment, Offset offset) const override;
  void write_byte(Segment segment, Offset offset, std::uint8_t value) override;
  std::uint16_t read_word(Segment segment, Offset offset) const override;
  void write_word(Segment segment, Offset offset, std::uint16_t value) override;

  // As MachineImage has them, for the image served now; with none, no control program runs and
  // nothing can be locked or stored.
  std::optional<long> control_program_process() const;
  bool lock_waiting();
  void unlock();
  void mark_changed();

 private:
  void open_again();
  void unusable(const std::string& why);

  std::string path_;
  MachineImage::FinalLink final_link_;
  std::string program_;
  std::unique_ptr<MachineImage> image_;  // null while the image cannot be used
  std::string told_;                     // why it could not be used, as said last
};

// The recorder's store on `image`: under the control program's lock, held only for the moment
// of writing and waited for up to a second as a farlim1 waits for it, so that a short farlim1
// (a `farlim1 /d` from a script) delays a store instead of turning it away. A store that is
// made marks the image changed, for the front ends that watch its file.
KeyRecorder::StoreLock locked_store(MachineImage& image);
KeyRecorder::StoreLock locked_store(ServedImage& image);

}  // namespace farlim
