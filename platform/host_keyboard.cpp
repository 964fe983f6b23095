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

// A lone ESC is a key of its own when no byte follows within this pause.
constexpr int kEscapePauseMs = 30;

}  // namespace

HostKeyboard::HostKeyboard(int fd) : fd_(fd) {}

// One poll and read; false when nothing came in time.
bool HostKeyboard::read_once(int timeout_ms) {
  pollfd request{fd_, POLLIN, 0};
  const int ready = poll(&request, 1, timeout_ms);
  if (ready <= 0) return false;
  std::uint8_t buffer[4096];
  const ssize_t got = ::read(fd_, buffer, sizeof buffer);
  if (got > 0) {
    decoder_.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)));
    return true;
  }
  if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    ended_ = true;
    decoder_.flush();
  }
  return false;
}

void HostKeyboard::read_input(int timeout_ms) {
  if (ended_) return;
  if (!read_once(timeout_ms)) return;
  while (decoder_.holding() && !ended_)
    if (!read_once(kEscapePauseMs)) decoder_.flush();
}

void HostKeyboard::interrupt(Memory& memory) {
  if (decoder_.empty()) read_input(0);
  constexpr Segment bios = memory_map::kBiosDataSegment;
  while (!decoder_.empty()) {
    const Offset tail = memory.read_word(bios, kTail);
    Offset next = static_cast<Offset>(tail + 2);
    if (next == kRingEnd) next = kRingFirst;
    if (next == memory.read_word(bios, kHead)) return;  // full: the key waits for room
    memory.write_word(bios, tail, *decoder_.next());
    memory.write_word(bios, kTail, next);
  }
}

bool HostKeyboard::wait() {
  while (decoder_.empty()) {
    if (ended_) return false;
    read_input(-1);
  }
  return true;
}

}  // namespace farlim
