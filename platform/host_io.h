// The calls that move bytes through a descriptor, each wrapped once: EINTR retried, short counts
// gone on with, and a non-blocking descriptor's "not now" told apart or waited out.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace farlim {

// read(2) and write(2) with EINTR retried: the count, or -1 with errno kept.
inline ssize_t read_some(int fd, void* bytes, std::size_t count) {
  ssize_t n;
  do n = ::read(fd, bytes, count);
  while (n < 0 && errno == EINTR);
  return n;
}
inline ssize_t write_some(int fd, const void* bytes, std::size_t count) {
  ssize_t n;
  do n = ::write(fd, bytes, count);
  while (n < 0 && errno == EINTR);
  return n;
}
// The last call failed only for now: a non-blocking descriptor had nothing, or no room.
inline bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Writes all of bytes to fd through short counts, EINTR and a full non-blocking descriptor
// (waited for until it takes more); false with errno set when the host refuses (ENOSPC for a
// write that takes nothing). Async-signal-safe.
inline bool write_fully(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write_some(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n == 0) {
      errno = ENOSPC;
      return false;
    } else if (would_block()) {
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, -1) < 0 && errno != EINTR) return false;
    } else {
      return false;
    }
  }
  return true;
}
inline bool write_fully(int fd, std::string_view text) {
  return write_fully(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace farlim
