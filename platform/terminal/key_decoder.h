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
#include <string_view>

#include "platform/platform.h"
#include "platform/terminal/key_table.h"

namespace farlim {

// The marks that a terminal puts around pasted text.
inline constexpr std::string_view kPasteStart = "\x1B[200~";
inline constexpr std::string_view kPasteEnd = "\x1B[201~";

struct DecodedInput {
  // no_key: bytes that give no key word (text without a code page 437 code, mouse and focus
  // reports, a terminal's replies, unknown sequences, broken UTF-8, F12); paste_start and
  // paste_end: kPasteStart and kPasteEnd.
  enum class Kind : std::uint8_t { key, no_key, paste_start, paste_end };
  Kind kind = Kind::no_key;
  KeyWord key = 0;          // Kind::key only
  std::uint32_t bytes = 0;  // how many input bytes, in input order, it stands for
  friend bool operator==(const DecodedInput&, const DecodedInput&) = default;
};

// A sequence of the terminal's entry and the key word it stands for; keyless for a key that the
// PC's table has no word for (F12): one input that gives no key.
struct LearnedSequence {
  std::string sequence;
  KeyWord key = 0;
  bool keyless = false;
};

class KeyDecoder {
 public:
  // The terminal's terminfo sequences (may be null), read here and learned beside the built-in
  // ones: an input equal to one of them is its key.
  explicit KeyDecoder(const TerminalKeys* terminal = nullptr);

  // Decodes the bytes. Bytes that may begin a longer sequence (ESC, a partial escape sequence,
  // a proper prefix of a learned one, a partial UTF-8 character, a reply's introducer) are held
  // until the next bytes or flush. A terminal's reply (ESC ], ESC P, ESC _, ESC ^ or ESC X with
  // more bytes after it before a flush) is no key up to its BEL or ESC \, across any number of
  // feeds and flushes; an ESC in it that begins no ESC \ breaks it off and starts what follows.
  void feed(std::span<const std::uint8_t> bytes);
  // No further byte came at once: what is held is resolved now (a lone ESC is the Esc key, a
  // lone ESC P Alt-P).
  void flush();
  // The rest of what is held will not come: its bytes are one thing with no key word.
  void flush_as_typed();
  bool holding() const { return !pending_.empty() || skipping_; }
  // What is held is a CSI or SS3 sequence (ESC [ or ESC O and what follows) that has not had its
  // final byte yet: the key that it begins was cut, and its rest may still come.
  bool holding_unfinished_sequence() const;
  // Something found waits to be taken by next_input().
  bool has_input() const { return !found_.empty(); }

  bool empty() const { return keys_waiting_ == 0; }  // no key word is waiting
  // The next key word, passing over what is no key.
  std::optional<KeyWord> next();
  // Everything found, in input order.
  std::optional<DecodedInput> next_input();

 private:
  // Where a reply stands: in its body, or just after an ESC in it (held, or passed with the
  // reply by a flush), which ends it as ST when a backslash follows.
  enum class Reply : std::uint8_t { none, body, escape_held, escape_passed };

  void decode_pending(bool final);
  bool skip_overlong(std::uint8_t byte);
  void begin_reply();
  bool take_reply_byte(std::uint8_t byte);
  void add_reply_bytes(std::uint32_t count);
  void push(DecodedInput input);

  std::array<LearnedSequence, kTerminalKeyCount + 2> learned_{};  // the table's keys, F12, F11
  std::size_t learned_count_ = 0;
  std::string pending_;    // bytes not decoded yet: at most one sequence in the making
  bool skipping_ = false;  // inside a sequence too long to be a key, dropped as it comes
  Reply reply_ = Reply::none;
  bool reply_open_ = false;  // the last thing found is the reply's own, grown as its bytes come
  std::deque<DecodedInput> found_;
  std::size_t keys_waiting_ = 0;
};

}  // namespace farlim
