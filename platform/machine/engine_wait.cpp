#include "platform/machine/engine_wait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "platform/host_error.h"
#include "platform/signals/signals.h"

namespace farlim {
namespace {

// A farlim1 closes the image it changed (IN_CLOSE_WRITE); a program that goes on running sets
// its times anew (IN_ATTRIB); a plain write shows as IN_MODIFY. Its removal or renaming ends
// the watch of this file.
constexpr std::uint32_t kFileEvents =
    IN_ATTRIB | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kDirectoryEvents = IN_CREATE | IN_MOVED_TO;

}  // namespace

EngineWait::EngineWait(const std::string& image_path) : path_(image_path) {
  end_runs_at_next_wait();
  inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd_ < 0) throw HostError("cannot watch the machine image: " + cause(errno));
  const std::filesystem::path path(image_path);
  name_ = path.filename().string();
  const std::string directory = path.has_parent_path() ? path.parent_path().string() : ".";
  directory_watch_ = inotify_add_watch(inotify_fd_, directory.c_str(), kDirectoryEvents);
  watch_file();
}

EngineWait::~EngineWait() { ::close(inotify_fd_); }

void EngineWait::watch_file() {
  file_watch_ = inotify_add_watch(inotify_fd_, path_.c_str(), kFileEvents);
}

EngineWait::Woken EngineWait::wait(int input_fd, std::optional<std::chrono::milliseconds> timeout) {
  Woken woken;
  woken.stop_signal = pending_signal();
  if (woken.stop_signal) return woken;
  std::array<pollfd, 3> fds{
      {{input_fd, POLLIN, 0}, {inotify_fd_, POLLIN, 0}, {signal_wake_fd(), POLLIN, 0}}};
  const int wait_ms = timeout ? static_cast<int>(timeout->count()) : -1;
  const int ready = ::poll(fds.data(), fds.size(), wait_ms);
  if (ready < 0 && errno != EINTR) throw HostError("poll: " + cause(errno));
  woken.stop_signal = pending_signal();
  if (ready < 0) return woken;  // a signal broke in: no time out, and the front end looks again
  if (fds[2].revents) drain_signal_wake();
  woken.timed_out = ready == 0;
  woken.input = fds[0].revents != 0;
  if (fds[1].revents) {
    alignas(inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = ::read(inotify_fd_, buffer, sizeof buffer)) > 0)
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->wd == directory_watch_) {
          if (event->len && name_ == event->name) woken.image_replaced = true;
        } else {
          woken.image_changed = true;
        }
      }
    if (woken.image_replaced) {
      inotify_rm_watch(inotify_fd_, file_watch_);
      watch_file();
    }
  }
  return woken;
}

}  // namespace farlim
