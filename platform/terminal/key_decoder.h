// Turns the bytes of standard input into the key words a PC keyboard would give, and tells for
// each thing found which input bytes it stands for, so that bytes can be passed on as typed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "platform/platform.h"
#include "platform/terminal/key_table.h"

namespace farlim {

struct DecodedInput {
  // no_key: bytes that give no key word (text without a code page 437 code, mouse and focus
  // reports, unknown sequences, broken UTF-8); paste_start and paste_end: ESC [ 200 ~ and
  // ESC [ 201 ~, the marks a terminal puts around pasted text.
  enum class Kind : std::uint8_t { key, no_key, paste_start, paste_end };
  Kind kind = Kind::no_key;
  KeyWord key = 0;          // Kind::key only
  std::uint32_t bytes = 0;  // how many input bytes, in input order, it stands for
  friend bool operator==(const DecodedInput&, const DecodedInput&) = default;
};

// A sequence of the terminal's entry and the key word it stands for.
struct LearnedSequence {
  std::string sequence;
  KeyWord key = 0;
};

class KeyDecoder {
 public:
  // The terminal's terminfo sequences (may be null), read here and learned beside the built-in
  // ones: an input equal to one of them is its key.
  explicit KeyDecoder(const TerminalKeys* terminal = nullptr);

  // Decodes the bytes. Bytes that may begin a longer sequence (ESC, a partial escape sequence,
  // a proper prefix of a learned one, a partial UTF-8 character) are held until the next bytes
  // or flush.
  void feed(std::span<const std::uint8_t> bytes);
  // No further byte came at once: what is held is resolved now (a lone ESC is the Esc key).
  void flush();
  bool holding() const { return !pending_.empty() || skipping_; }

  bool empty() const { return keys_waiting_ == 0; }  // no key word is waiting
  // The next key word, passing over what is no key.
  std::optional<KeyWord> next();
  // Everything found, in input order.
  std::optional<DecodedInput> next_input();

 private:
  void decode_pending(bool final);
  bool skip_overlong(std::uint8_t byte);
  void push(DecodedInput input);

  std::array<LearnedSequence, kTerminalKeyCount> learned_{};
  std::size_t learned_count_ = 0;
  std::string pending_;    // bytes not decoded yet: at most one sequence in the making
  bool skipping_ = false;  // inside a sequence too long to be a key, dropped as it comes
  std::deque<DecodedInput> found_;
  std::size_t keys_waiting_ = 0;
};

}  // namespace farlim
