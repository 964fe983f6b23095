#include "platform/input_events/record_stream.h"

#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/host_io.h"
#include "platform/pc/pc_keyboard.h"
#include "platform/signals/signals.h"

namespace farlim {

// The record as the kernel lays it, and the numbers that our own names stand for.
static_assert(sizeof(input_event) == kInputRecordBytes, "a record of 64-bit Linux");
static_assert(kKeyCodeCount == KEY_CNT, "every key number of the input subsystem");
static_assert(evdev::kSynchronize == EV_SYN && evdev::kKey == EV_KEY &&
              evdev::kMiscellaneous == EV_MSC && evdev::kReport == SYN_REPORT &&
              evdev::kScanCode == MSC_SCAN);
static_assert(key_code::esc == KEY_ESC && key_code::digit_1 == KEY_1 &&
              key_code::digit_0 == KEY_0 && key_code::minus == KEY_MINUS &&
              key_code::equal == KEY_EQUAL && key_code::backspace == KEY_BACKSPACE &&
              key_code::tab == KEY_TAB && key_code::q == KEY_Q &&
              key_code::left_brace == KEY_LEFTBRACE && key_code::right_brace == KEY_RIGHTBRACE &&
              key_code::enter == KEY_ENTER && key_code::left_ctrl == KEY_LEFTCTRL &&
              key_code::a == KEY_A && key_code::semicolon == KEY_SEMICOLON &&
              key_code::apostrophe == KEY_APOSTROPHE && key_code::grave == KEY_GRAVE &&
              key_code::left_shift == KEY_LEFTSHIFT && key_code::backslash == KEY_BACKSLASH &&
              key_code::z == KEY_Z && key_code::comma == KEY_COMMA && key_code::dot == KEY_DOT &&
              key_code::slash == KEY_SLASH && key_code::right_shift == KEY_RIGHTSHIFT &&
              key_code::keypad_asterisk == KEY_KPASTERISK && key_code::left_alt == KEY_LEFTALT &&
              key_code::space == KEY_SPACE && key_code::caps_lock == KEY_CAPSLOCK &&
              key_code::f1 == KEY_F1 && key_code::f10 == KEY_F10 &&
              key_code::num_lock == KEY_NUMLOCK && key_code::scroll_lock == KEY_SCROLLLOCK);
static_assert(key_code::keypad_7 == KEY_KP7 && key_code::keypad_8 == KEY_KP8 &&
              key_code::keypad_9 == KEY_KP9 && key_code::keypad_minus == KEY_KPMINUS &&
              key_code::keypad_4 == KEY_KP4 && key_code::keypad_5 == KEY_KP5 &&
              key_code::keypad_6 == KEY_KP6 && key_code::keypad_plus == KEY_KPPLUS &&
              key_code::keypad_1 == KEY_KP1 && key_code::keypad_2 == KEY_KP2 &&
              key_code::keypad_3 == KEY_KP3 && key_code::keypad_0 == KEY_KP0 &&
              key_code::keypad_dot == KEY_KPDOT && key_code::f11 == KEY_F11 &&
              key_code::f12 == KEY_F12 && key_code::keypad_enter == KEY_KPENTER &&
              key_code::right_ctrl == KEY_RIGHTCTRL && key_code::keypad_slash == KEY_KPSLASH &&
              key_code::right_alt == KEY_RIGHTALT && key_code::home == KEY_HOME &&
              key_code::up == KEY_UP && key_code::page_up == KEY_PAGEUP &&
              key_code::left == KEY_LEFT && key_code::right == KEY_RIGHT &&
              key_code::end == KEY_END && key_code::down == KEY_DOWN &&
              key_code::page_down == KEY_PAGEDOWN && key_code::insert == KEY_INSERT &&
              key_code::del == KEY_DELETE && key_code::left_meta == KEY_LEFTMETA &&
              key_code::right_meta == KEY_RIGHTMETA);

namespace {

constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
// A read takes up to this many records: a pipe's whole buffer at once.
constexpr std::size_t kRecordsPerRead = 2730;

InputRecord record_of(const std::uint8_t* bytes) {
  input_event event;
  std::memcpy(&event, bytes, sizeof event);
  return {event.input_event_sec, event.input_event_usec, event.type, event.code, event.value};
}

}  // namespace

RecordInput::RecordInput() : buffer_(kRecordsPerRead * kInputRecordBytes) {}

RecordInput::Got RecordInput::next(std::vector<InputRecord>& records) {
  for (;;) {
    if (pending_signal() != 0) return Got::signalled;
    if (stop_pending()) return Got::stop_asked;
    pollfd waited[] = {{kStandardInput, POLLIN, 0}, {signal_wake_fd(), POLLIN, 0}};
    if (poll(waited, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return Got::failed;
    }
    if (waited[1].revents != 0) {
      drain_signal_wake();
      continue;  // a signal is taken before more input
    }
    if (waited[0].revents == 0) continue;
    const ssize_t got =
        read_some(kStandardInput, buffer_.data() + pending_, buffer_.size() - pending_);
    if (got < 0 && would_block()) continue;
    if (got < 0) {
      error_ = errno;
      return Got::failed;
    }
    if (got == 0) return Got::ended;
    const std::size_t total = pending_ + static_cast<std::size_t>(got);
    const std::size_t whole = total / kInputRecordBytes * kInputRecordBytes;
    for (std::size_t at = 0; at < whole; at += kInputRecordBytes)
      records.push_back(record_of(buffer_.data() + at));
    pending_ = total - whole;
    std::memmove(buffer_.data(), buffer_.data() + whole, pending_);
    return Got::records;
  }
}

RecordOutput::RecordOutput() { buffer_.reserve(kHeldBytes + kInputRecordBytes); }

void RecordOutput::put(const InputRecord& record) {
  if (failed()) return;
  input_event event{};
  event.input_event_sec = static_cast<decltype(event.input_event_sec)>(record.seconds);
  event.input_event_usec = static_cast<decltype(event.input_event_usec)>(record.microseconds);
  event.type = record.type;
  event.code = record.code;
  event.value = record.value;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&event);
  buffer_.insert(buffer_.end(), bytes, bytes + sizeof event);
  if (buffer_.size() >= kHeldBytes) flush();
}

// Each write follows a poll that found room, so it takes some bytes at once; a signal while it
// waits for the rest returns what it wrote, and the next poll hears the signal's wake.
bool RecordOutput::flush() {
  std::size_t written = 0;
  while (!failed() && written < buffer_.size()) {
    pollfd waited[] = {{kStandardOutput, POLLOUT, 0}, {signal_wake_fd(), POLLIN, 0}};
    if (poll(waited, 2, -1) < 0) {
      if (errno != EINTR) error_ = errno;
      continue;
    }
    if (waited[1].revents != 0) drain_signal_wake();  // the caller asks pending_signal()
    if (waited[0].revents == 0) continue;
    const ssize_t n =
        write_some(kStandardOutput, buffer_.data() + written, buffer_.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n == 0) {
      error_ = ENOSPC;
    } else if (!would_block()) {
      error_ = errno;
    }
  }
  buffer_.clear();
  return !failed();
}

bool pause_microseconds(std::uint32_t microseconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t until =
      now.tv_sec * 1'000'000'000LL + now.tv_nsec + std::int64_t{microseconds} * 1000;
  for (;;) {
    if (pending_signal() != 0) return false;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t left = until - (now.tv_sec * 1'000'000'000LL + now.tv_nsec);
    if (left <= 0) return true;
    const timespec timeout{static_cast<time_t>(left / 1'000'000'000),
                           static_cast<long>(left % 1'000'000'000)};
    pollfd wake{signal_wake_fd(), POLLIN, 0};
    if (ppoll(&wake, 1, &timeout, nullptr) > 0) drain_signal_wake();
  }
}

}  // namespace farlim
