#include "platform/machine/bios_keyboard.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <optional>
#include <utility>

#include "platform/pc/pc_memory.h"
#include "platform/terminal/terminfo_keys.h"

namespace farlim {
namespace {

using pc::kKeyboardHead;
using pc::kKeyboardRingEnd;
using pc::kKeyboardRingFirst;
using pc::kKeyboardTail;

// A lone ESC is a key of its own when no byte follows within this pause.
constexpr int kEscapePauseMs = 30;

}  // namespace

BiosKeyboard::BiosKeyboard(int fd, std::string term) : fd_(fd), term_(std::move(term)) {}

// The entry costs loading and reading the terminfo database, which a command-line action that
// reads no key does not pay; nothing has been fed to the decoder yet.
void BiosKeyboard::learn_terminal() {
  if (term_.empty()) return;
  const std::optional<TerminalKeys> terminal = terminfo_keys(term_);
  term_.clear();
  if (terminal) decoder_ = KeyDecoder(&*terminal);
}

// The BIOS stores key words only: what is no key (paste marks, dropped bytes) is passed over
// as soon as no key waits before it, so that it never piles up.
void BiosKeyboard::pass_over_non_keys() {
  if (decoder_.empty()) decoder_.next();
}

// One poll and read: nothing when nothing came in time, woken when wake_fd is readable (or a
// signal broke into the poll).
BiosKeyboard::Read BiosKeyboard::read_once(int timeout_ms, int wake_fd) {
  pollfd requests[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int ready = poll(requests, wake_fd >= 0 ? 2 : 1, timeout_ms);
  if (ready < 0 && errno == EINTR && wake_fd >= 0) return Read::woken;
  if (ready < 0 && errno != EINTR) {
    // No key can come any more: the input has ended, for a cause that the run reports.
    failure_ = errno;
    ended_ = true;
    decoder_.flush();
    return Read::nothing;
  }
  if (ready <= 0) return Read::nothing;
  if (requests[1].revents != 0) return Read::woken;
  std::uint8_t buffer[4096];
  const ssize_t got = ::read(fd_, buffer, sizeof buffer);
  if (got > 0) {
    learn_terminal();
    decoder_.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)));
    pass_over_non_keys();
    return Read::bytes;
  }
  if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    ended_ = true;
    decoder_.flush();
    pass_over_non_keys();
  }
  return Read::nothing;
}

bool BiosKeyboard::read_input(int timeout_ms, int wake_fd) {
  if (ended_) return true;
  const Read first = read_once(timeout_ms, wake_fd);
  if (first != Read::bytes) return first != Read::woken;
  while (decoder_.holding() && !ended_)
    if (read_once(kEscapePauseMs) != Read::bytes) {
      decoder_.flush();
      pass_over_non_keys();
    }
  return true;
}

void BiosKeyboard::interrupt(Memory& memory) {
  if (decoder_.empty()) read_input(0);
  constexpr Segment bios = pc::kBiosDataSegment;
  // A pointer that is no word of the ring (memory laid over the BIOS data area) would take the
  // buffer through all of segment 0040h, and the reader after it for ever: the buffer starts
  // again empty, as at power-on.
  const auto in_ring = [](Offset pointer) {
    return pointer >= kKeyboardRingFirst && pointer < kKeyboardRingEnd && pointer % 2 == 0;
  };
  if (!in_ring(memory.read_word(bios, kKeyboardHead)) ||
      !in_ring(memory.read_word(bios, kKeyboardTail))) {
    memory.write_word(bios, kKeyboardHead, kKeyboardRingFirst);
    memory.write_word(bios, kKeyboardTail, kKeyboardRingFirst);
  }
  while (!decoder_.empty()) {
    const Offset tail = memory.read_word(bios, kKeyboardTail);
    Offset next = static_cast<Offset>(tail + 2);
    if (next == kKeyboardRingEnd) next = kKeyboardRingFirst;
    if (next == memory.read_word(bios, kKeyboardHead)) return;  // full: the key waits for room
    memory.write_word(bios, tail, *decoder_.next());
    memory.write_word(bios, kKeyboardTail, next);
  }
}

BiosKeyboard::Waited BiosKeyboard::wait(int wake_fd) {
  while (decoder_.empty()) {
    if (ended_) return Waited::input_ended;
    if (!read_input(-1, wake_fd)) return Waited::woken;
  }
  return Waited::key;
}

}  // namespace farlim
