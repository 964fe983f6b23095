#include "platform/host_keyboard.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/memory_map.h"

namespace farlim {
namespace {

constexpr Offset kHead = 0x001A;
constexpr Offset kTail = 0x001C;
constexpr Offset kRingFirst = 0x001E;
constexpr Offset kRingEnd = 0x003E;

// Placeholder decoding until the full key table lands: printable ASCII and Enter.
KeyWord simple_key(std::uint8_t byte) {
  if (byte == 0x0D) return 0x1C0D;
  return byte;
}

}  // namespace

HostKeyboard::HostKeyboard(int fd) : fd_(fd) {}

void HostKeyboard::take(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) keys_.push_back(simple_key(bytes[i]));
}

bool HostKeyboard::read_input(int timeout_ms, int wake_fd) {
  if (ended_) return true;
  pollfd requests[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int ready = poll(requests, wake_fd >= 0 ? 2 : 1, timeout_ms);
  if (ready < 0 && errno == EINTR) return wake_fd < 0;
  if (ready <= 0) return true;
  if (requests[1].revents != 0) return false;
  std::uint8_t buffer[4096];
  const ssize_t got = ::read(fd_, buffer, sizeof buffer);
  if (got > 0) {
    take(buffer, static_cast<std::size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    ended_ = true;
  }
  return true;
}

void HostKeyboard::interrupt(Memory& memory) {
  if (keys_.empty()) read_input(0);
  constexpr Segment bios = memory_map::kBiosDataSegment;
  while (!keys_.empty()) {
    const Offset tail = memory.read_word(bios, kTail);
    Offset next = static_cast<Offset>(tail + 2);
    if (next == kRingEnd) next = kRingFirst;
    if (next == memory.read_word(bios, kHead)) return;  // full: the key waits for room
    memory.write_word(bios, tail, keys_.front());
    memory.write_word(bios, kTail, next);
    keys_.pop_front();
  }
}

HostKeyboard::Waited HostKeyboard::wait(int wake_fd) {
  while (keys_.empty()) {
    if (ended_) return Waited::input_ended;
    if (!read_input(-1, wake_fd)) return Waited::woken;
  }
  return Waited::key;
}

}  // namespace farlim
