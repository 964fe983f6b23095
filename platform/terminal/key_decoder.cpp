#include "platform/terminal/key_decoder.h"

#include <array>
#include <string_view>

#include "platform/pc/cp437.h"
#include "platform/pc/us_keyboard.h"

namespace farlim {
namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr KeyWord kEscKey = 0x011B;
constexpr std::size_t kMaxSequence = 16;  // longer escape sequences are no key

constexpr KeyWord word(std::uint8_t scan, std::uint8_t character) {
  return static_cast<KeyWord>(scan << 8 | character);
}

bool is_letter(std::uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

// Alt with a key of the top row gives its own scan code, 78h for '1' to 83h for '='.
std::optional<KeyWord> alt_top_row(std::uint8_t b) {
  constexpr std::string_view kTopRow = "1234567890-=";
  std::size_t i = kTopRow.find(static_cast<char>(b));
  if (i == std::string_view::npos) return std::nullopt;
  return word(static_cast<std::uint8_t>(0x78 + i), 0);
}

// An extended key and the scan codes it has with Shift, Ctrl and Alt; 0 where the PC has none.
// Shift with a cursor key gives the plain key, as the separate cursor keys of the AT keyboard do.
struct ExtendedKey {
  std::uint8_t plain, shift, ctrl, alt;
};
constexpr ExtendedKey kUp{0x48, 0x48, 0, 0}, kDown{0x50, 0x50, 0, 0};
constexpr ExtendedKey kRight{0x4D, 0x4D, 0x74, 0}, kLeft{0x4B, 0x4B, 0x73, 0};
constexpr ExtendedKey kHome{0x47, 0x47, 0x77, 0}, kEnd{0x4F, 0x4F, 0x75, 0};
constexpr ExtendedKey kIns{0x52, 0x52, 0, 0}, kDel{0x53, 0x53, 0, 0};
constexpr ExtendedKey kPgUp{0x49, 0x49, 0x84, 0}, kPgDn{0x51, 0x51, 0x76, 0};

constexpr ExtendedKey function_key(int n) {  // F1 to F10
  return {static_cast<std::uint8_t>(0x3B + n - 1), static_cast<std::uint8_t>(0x54 + n - 1),
          static_cast<std::uint8_t>(0x5E + n - 1), static_cast<std::uint8_t>(0x68 + n - 1)};
}

// The key of ESC [ n ~.
std::optional<ExtendedKey> tilde_key(int n) {
  switch (n) {
    case 1: case 7: return kHome;
    case 2: return kIns;
    case 3: return kDel;
    case 4: case 8: return kEnd;
    case 5: return kPgUp;
    case 6: return kPgDn;
    case 11: case 12: case 13: case 14: case 15: return function_key(n - 10);
    case 17: case 18: case 19: case 20: case 21: return function_key(n - 11);
    default: return std::nullopt;
  }
}

// The key of ESC [ 1 ; m X and ESC O X.
std::optional<ExtendedKey> letter_key(char final_byte) {
  switch (final_byte) {
    case 'A': return kUp;
    case 'B': return kDown;
    case 'C': return kRight;
    case 'D': return kLeft;
    case 'H': return kHome;
    case 'F': return kEnd;
    case 'P': case 'Q': case 'R': case 'S': return function_key(final_byte - 'P' + 1);
    default: return std::nullopt;
  }
}

// The key word of a key with an xterm modifier parameter: 1 none, 2 Shift, 3 Alt, 5 Ctrl.
std::optional<KeyWord> with_modifier(ExtendedKey key, int modifier) {
  std::uint8_t scan = 0;
  switch (modifier) {
    case 1: scan = key.plain; break;
    case 2: scan = key.shift; break;
    case 3: scan = key.alt; break;
    case 5: scan = key.ctrl; break;
    default: break;
  }
  if (scan == 0) return std::nullopt;
  return word(scan, 0);
}

// Splits "n;m" into at most two numbers; an empty one is `absent`. False for anything else.
bool parse_parameters(std::string_view text, int& first, int& second, int absent) {
  first = second = absent;
  int* target = &first;
  int digits = 0;
  for (char c : text) {
    if (c == ';') {
      if (target == &second) return false;
      target = &second;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
      *target = (digits == 1 ? 0 : *target * 10) + (c - '0');
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

void KeyDecoder::feed(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) take(b);
}

void KeyDecoder::flush() {
  if (state_ != State::ground) resolve_held();
}

std::optional<KeyWord> KeyDecoder::next() {
  if (keys_.empty()) return std::nullopt;
  KeyWord key = keys_.front();
  keys_.pop_front();
  return key;
}

void KeyDecoder::push(std::optional<KeyWord> key) {
  if (key) keys_.push_back(*key);
}

void KeyDecoder::take(std::uint8_t b) {
  switch (state_) {
    case State::ground: take_plain(b); break;
    case State::escape: take_escaped(b); break;
    case State::sequence: take_in_sequence(b); break;
    case State::console_function: take_console_function(b); break;
    case State::utf8: take_utf8(b); break;
  }
}

void KeyDecoder::take_plain(std::uint8_t b) {
  if (b >= 0x20 && b <= 0x7E) return push(word(kUsScanCode[b], b));
  switch (b) {
    case kEsc: state_ = State::escape; return;
    case 0x0D: return push(0x1C0D);
    case 0x0A: return push(0x1C0A);
    case 0x09: return push(0x0F09);
    case 0x08: case 0x7F: return push(0x0E08);
    case 0x03: return push(0x0000);  // Ctrl-Break
    default: break;
  }
  if (b >= 0x01 && b <= 0x1A) return push(word(kUsScanCode['a' + b - 1], b));
  // UTF-8 lead bytes, with the range that keeps out overlong forms, surrogates and > U+10FFFF.
  low_ = 0x80;
  high_ = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    continuations_ = 1;
    code_point_ = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    continuations_ = 2;
    code_point_ = b & 0x0F;
    if (b == 0xE0) low_ = 0xA0;
    if (b == 0xED) high_ = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    continuations_ = 3;
    code_point_ = b & 0x07;
    if (b == 0xF0) low_ = 0x90;
    if (b == 0xF4) high_ = 0x8F;
  } else {
    return;  // 00h, 1Ch-1Fh, stray continuation bytes, C0h, C1h, F5h-FFh: no key
  }
  state_ = State::utf8;
}

void KeyDecoder::take_utf8(std::uint8_t b) {
  if (b < low_ || b > high_) {
    state_ = State::ground;  // the broken character is dropped; the byte starts afresh
    return take_plain(b);
  }
  code_point_ = code_point_ << 6 | (b & 0x3F);
  low_ = 0x80;
  high_ = 0xBF;
  if (--continuations_ > 0) return;
  state_ = State::ground;
  if (auto code = unicode_to_cp437(code_point_)) push(word(0, *code));
}

void KeyDecoder::take_escaped(std::uint8_t b) {
  if (b == '[' || b == 'O') {
    state_ = State::sequence;
    held_.assign(1, static_cast<char>(b));
    overlong_ = false;
    return;
  }
  state_ = State::ground;
  if (is_letter(b)) return push(word(kUsScanCode[b], 0));  // Alt-letter
  if (auto alt = alt_top_row(b)) return push(alt);
  push(kEscKey);  // Esc, then the byte as itself
  take_plain(b);
}

void KeyDecoder::take_in_sequence(std::uint8_t b) {
  if (b == '[' && held_ == "[") {
    state_ = State::console_function;  // the Linux console's ESC [ [ A .. E
    return;
  }
  if (b >= 0x20 && b <= 0x3F) {  // parameter and intermediate bytes
    if (held_.size() < kMaxSequence) {
      held_.push_back(static_cast<char>(b));
    } else {
      overlong_ = true;
    }
    return;
  }
  if (b >= 0x40 && b <= 0x7E) {
    state_ = State::ground;
    if (!overlong_) finish_sequence(b);
    return;
  }
  resolve_held();  // a control or non-ASCII byte breaks the sequence off
  take_plain(b);
}

void KeyDecoder::take_console_function(std::uint8_t b) {
  if (b >= 0x20 && b <= 0x7E) {
    state_ = State::ground;
    if (b >= 'A' && b <= 'E') push(word(function_key(b - 'A' + 1).plain, 0));
    return;
  }
  resolve_held();
  take_plain(b);
}

void KeyDecoder::finish_sequence(std::uint8_t final_byte) {
  const bool csi = held_[0] == '[';
  std::string_view parameters = std::string_view(held_).substr(1);
  if (csi && final_byte == 'Z' && parameters.empty()) return push(0x0F00);  // Shift-Tab
  int first = 0, modifier = 0;
  if (final_byte == '~') {
    if (!csi || !parse_parameters(parameters, first, modifier, 1) || parameters.empty()) return;
    if (auto key = tilde_key(first)) push(with_modifier(*key, modifier));
    return;
  }
  if (!parse_parameters(parameters, first, modifier, 1) || first != 1) return;
  if (auto key = letter_key(static_cast<char>(final_byte))) push(with_modifier(*key, modifier));
}

// Held bytes that never became a sequence: a lone ESC is Esc, ESC O is Alt-O, and ESC with a
// started sequence is Esc followed by the keys typed; an overlong sequence and a partial UTF-8
// character are dropped.
void KeyDecoder::resolve_held() {
  State state = state_;
  state_ = State::ground;
  if (state == State::escape) return push(kEscKey);
  if (state == State::utf8) return;
  if (state == State::console_function) held_ = "[[";
  if (overlong_) return;
  if (held_ == "O") return push(word(kUsScanCode['o'], 0));
  push(kEscKey);
  for (char c : held_) take_plain(static_cast<std::uint8_t>(c));
}

}  // namespace farlim
