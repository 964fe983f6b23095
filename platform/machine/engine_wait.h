// What a front end that serves keys sleeps on: its own input, a change of the machine image by
// another process, and the signals that end it. Sleeping costs no processor time, and nothing
// wakes it on a timer.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace farlim {

class EngineWait {
 public:
  // SIGTERM, SIGINT and SIGHUP end the front end at its next wait from now on
  // (end_runs_at_next_wait of platform/signals), reported by wait(). The image is watched for
  // the trace that a program leaves when it changed the definitions (its times set anew, or its
  // close after writing), its directory for a new file of its name.
  explicit EngineWait(const std::string& image_path);
  ~EngineWait();
  EngineWait(const EngineWait&) = delete;
  EngineWait& operator=(const EngineWait&) = delete;

  struct Woken {
    bool input = false;           // input_fd is readable (or hung up)
    bool image_changed = false;   // the definitions may have changed
    bool image_replaced = false;  // another file has the image's name now: open it again
    int stop_signal = 0;          // the signal that asks the front end to end, or 0
    bool timed_out = false;       // nothing came within the timeout
  };
  // Sleeps until at least one of these comes, or for `timeout` at most when there is one.
  Woken wait(int input_fd, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  void watch_file();

  std::string path_;
  std::string name_;  // the image's name in its directory
  int inotify_fd_ = -1;
  int file_watch_ = -1;
  int directory_watch_ = -1;
};

}  // namespace farlim
