// Turns the bytes of standard input into the key words a PC keyboard would give.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "platform/platform.h"

namespace farlim {

class KeyDecoder {
 public:
  // Decodes the bytes onto the queue of keys. Bytes that may begin a longer sequence (ESC, a
  // partial escape sequence, a partial UTF-8 character) are held until the next bytes or flush.
  void feed(std::span<const std::uint8_t> bytes);
  // No further byte came at once: what is held is resolved now (a lone ESC is the Esc key).
  void flush();
  bool holding() const { return state_ != State::ground; }

  bool empty() const { return keys_.empty(); }
  std::optional<KeyWord> next();

 private:
  enum class State { ground, escape, sequence, console_function, utf8 };

  void take(std::uint8_t byte);
  void take_plain(std::uint8_t byte);
  void take_escaped(std::uint8_t byte);
  void take_in_sequence(std::uint8_t byte);
  void take_console_function(std::uint8_t byte);
  void take_utf8(std::uint8_t byte);
  void finish_sequence(std::uint8_t final_byte);
  void resolve_held();
  void push(std::optional<KeyWord> key);

  State state_ = State::ground;
  std::string held_;       // the escape sequence so far, without its ESC
  bool overlong_ = false;  // the sequence outgrew held_ and will be dropped
  char32_t code_point_ = 0;
  int continuations_ = 0;  // UTF-8 continuation bytes still to come
  std::uint8_t low_ = 0x80, high_ = 0xBF;  // allowed range of the next continuation byte
  std::deque<KeyWord> keys_;
};

}  // namespace farlim
