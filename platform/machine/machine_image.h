// The machine image: the PC's whole address space kept in a file between runs, mapped so that
// every write to shared memory lands in the file at once. Private ranges live in this process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/host_error.h"
#include "platform/platform.h"

namespace farlim {

// An image refused because a control program held its lock past the wait: it may be free in a
// moment, unlike an image that cannot be used at all.
class MachineBusy : public HostError {
 public:
  using HostError::HostError;
};

class MachineImage final : public Memory {
 public:
  enum class Mode {
    read_existing,    // an absent image reads as a machine without the engine; nothing is created
    create_if_absent  // a PC just switched on is created when there is none
  };
  // One control program at a time: with exclusive set, the image's lock is taken, waiting up to
  // a second while someone holds it (a session storing a recording holds it that long at most);
  // still held then, the image is refused with MachineBusy.
  // With FinalLink::refused, an image path that is itself a symbolic link is refused (a
  // program running as root opens a user's image so; links above it are the user's own).
  enum class FinalLink { followed, refused };
  // The image made shorter by another process while mapped: the run's next touch of the lost
  // part ends it (status 2, naming the image), or, for a front end that serves on, is survived:
  // the image then reads as zeroed memory of this process and lost() says so.
  enum class Truncation { ends_run, survived };
  // Whatever is not a regular file in the image's place (a FIFO, a device) is refused without
  // waiting on it.
  MachineImage(const std::string& path, Mode mode, bool exclusive,
               FinalLink final_link = FinalLink::followed,
               Truncation truncation = Truncation::ends_run);
  ~MachineImage() override;
  MachineImage(const MachineImage&) = delete;
  MachineImage& operator=(const MachineImage&) = delete;

  std::uint8_t read_byte(Segment segment, Offset offset) const override;
  void write_byte(Segment segment, Offset offset, std::uint8_t value) override;
  // A word of the shared image is read and written in one access, so that another process
  // never sees half of it, nor does a kill leave half of it written.
  std::uint16_t read_word(Segment segment, Offset offset) const override;
  void write_word(Segment segment, Offset offset, std::uint16_t value) override;

  // The control program's lock for a moment of writing by someone else than a control program:
  // false, taking nothing, when it is held (a farlim1 runs on the image). No image: nothing to
  // lock against, true.
  bool try_lock();
  // The same lock waited for as a control program waits for it, up to a second, so that a short
  // farlim1 (a `farlim1 /d` from a script) delays the writer instead of turning it away.
  bool lock_waiting();
  void unlock();
  // The process that runs a control program on the image now (it opened the image exclusive),
  // or none. One question to the kernel, however many processes the machine runs.
  std::optional<long> control_program_process() const;
  // Marks this process as a farlim run session on the image while it keeps the image open: a
  // record lock, which the kernel names the holder of and drops with its process, on the byte
  // at the image's size plus the process id (past the image's end, one byte per process).
  // Record locks go when the process closes any descriptor of the file: a session opens its
  // image once.
  void mark_session();
  // Writes through the mapping show to no file watcher: after changing the definitions of an
  // image it keeps open, a program leaves this trace (the file's times set anew, which inotify
  // reports as IN_ATTRIB), so that the front ends watching the file see the change.
  void mark_changed();

  // Why the file at `path` can be no image, as far as its status tells without opening it
  // (not a regular file, another size), in the words the constructor refuses it with; none
  // when it may be one. A front end that looks often asks this first: a file opened for
  // writing and closed again shows to the watchers of the image as a change.
  static std::optional<std::string> refused_unopened(const std::string& path,
                                                      FinalLink final_link);

  bool exists() const { return shared_ != nullptr; }
  // The mapped file was cut short under a survived truncation: nothing of it is read any more.
  bool lost() const;
  // Whether the file open is still the one the path names, whole (of an image's size) and
  // not lost: false once another file has taken its name or it has been cut short. Two
  // questions to the kernel.
  bool still_served() const;
  bool created() const { return created_; }
  const std::string& path() const { return path_; }

  static std::uint32_t linear(Segment segment, Offset offset) {
    return static_cast<std::uint32_t>(segment) * 16u + offset;
  }

 private:
  std::uint8_t* cell(std::uint32_t linear);
  const std::uint8_t* cell(std::uint32_t linear) const;
  // The word's two bytes in the shared image, aligned, or null when they lie elsewhere.
  std::uint8_t* shared_word(Segment segment, Offset offset) const;

  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  std::uint8_t* shared_ = nullptr;          // the mapped file, or null when there is none
  // Private ranges, and everything when there is no file. Zeroed pages from calloc, so that a
  // run touches only the pages it uses.
  std::unique_ptr<std::uint8_t[], void (*)(void*)> private_;
};

// Whether process pid runs a farlim run session on the image at path now (it holds the mark of
// mark_session): one question to the kernel. A process that reused the number of an ended
// session holds no such mark, nor does one on another image. Asked before this process marks
// itself: the descriptor it opens and closes would take this process's own marks with it.
bool session_runs_on(const std::string& path, long pid);

// Where the machine image lies: FARLIM_MACHINE, else $XDG_STATE_HOME/farlim/machine,
// else ~/.local/state/farlim/machine.
std::string default_machine_path();

}  // namespace farlim
