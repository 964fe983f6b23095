// One engine per key. A front end that serves the keys of a whole display or keyboard (farlim x11,
// farlim evdev) holds a shared lock on the file named as the machine image with ".engine"
// appended, for as long as it runs; a terminal session on a served image replaces nothing, since
// the keys that reach it were replaced already.
#pragma once

#include <string>

namespace farlim {

// The file beside the image that the front ends lock.
std::string engine_lock_path(const std::string& image_path);

// The shared lock of a front end, held from construction to destruction. Throws HostError when
// the file cannot be made or locked (it waits up to a second while a session's check holds it).
class EngineServing {
 public:
  explicit EngineServing(const std::string& image_path);
  ~EngineServing();
  EngineServing(const EngineServing&) = delete;
  EngineServing& operator=(const EngineServing&) = delete;

 private:
  int fd_ = -1;
};

// Asks whether a front end serves the image now: it takes the lock exclusively for an instant
// and lets it go at once. A few system calls, whatever else runs on the machine.
class ServedCheck {
 public:
  explicit ServedCheck(const std::string& image_path);

  bool served();

 private:
  std::string path_;
};

}  // namespace farlim
