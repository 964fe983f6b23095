// A file lock that another process holds for a moment, waited for: tried again every 10 ms for
// up to a second, as a control program waits for a store and a front end for a session's check.
#pragma once

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace farlim {

// flock(fd, operation) (LOCK_EX or LOCK_SH) without blocking, tried until the second is up;
// false with errno set (EWOULDBLOCK when it was held throughout).
inline bool flock_waiting(int fd, int operation) {
  constexpr timespec kPause{0, 10'000'000};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    nanosleep(&kPause, nullptr);
  }
}

}  // namespace farlim
