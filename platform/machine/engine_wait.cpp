#include "platform/machine/engine_wait.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/host_error.h"

namespace farlim {
namespace {

// A farlim1 closes the image it changed (IN_CLOSE_WRITE); a program that goes on running sets
// its times anew (IN_ATTRIB); a plain write shows as IN_MODIFY. Its removal or renaming ends
// the watch of this file.
constexpr std::uint32_t kFileEvents =
    IN_ATTRIB | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kDirectoryEvents = IN_CREATE | IN_MOVED_TO;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

EngineWait::EngineWait(const std::string& image_path) : path_(image_path) {
  const sigset_t set = stop_signals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (signal_fd_ < 0 || inotify_fd_ < 0)
    throw HostError(std::string("cannot watch the machine image: ") + std::strerror(errno));
  const std::filesystem::path path(image_path);
  name_ = path.filename().string();
  const std::string directory = path.has_parent_path() ? path.parent_path().string() : ".";
  directory_watch_ = inotify_add_watch(inotify_fd_, directory.c_str(), kDirectoryEvents);
  watch_file();
}

EngineWait::~EngineWait() {
  ::close(inotify_fd_);
  ::close(signal_fd_);
  const sigset_t set = stop_signals();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void EngineWait::watch_file() {
  file_watch_ = inotify_add_watch(inotify_fd_, path_.c_str(), kFileEvents);
}

EngineWait::Woken EngineWait::wait(int input_fd, std::optional<std::chrono::milliseconds> timeout) {
  Woken woken;
  std::array<pollfd, 3> fds{{{input_fd, POLLIN, 0}, {inotify_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}}};
  int ready;
  while ((ready = ::poll(fds.data(), fds.size(), timeout ? static_cast<int>(timeout->count()) : -1)) < 0)
    if (errno != EINTR) throw HostError(std::string("poll: ") + std::strerror(errno));
  woken.timed_out = ready == 0;
  woken.input = fds[0].revents != 0;
  if (fds[2].revents) {
    signalfd_siginfo info{};
    if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      woken.stop_signal = static_cast<int>(info.ssi_signo);
  }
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
