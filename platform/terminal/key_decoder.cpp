#include "platform/terminal/key_decoder.h"

#include <algorithm>

#include "platform/pc/cp437.h"
#include "platform/pc/us_keyboard.h"

namespace farlim {
namespace {

using Kind = DecodedInput::Kind;

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kBel = 0x07;
constexpr KeyWord kEscKey = 0x011B;
constexpr KeyWord kShiftTab = 0x0F00;
// A sequence with more parameter and intermediate bytes than this is too long to be a key.
constexpr std::size_t kMaxParameters = 15;
constexpr std::size_t kMouseReportBytes = 6;
// What follows ESC at the start of a terminal's reply: OSC, DCS, APC, PM and SOS.
constexpr std::string_view kReplyIntroducers = "]P_^X";

// What the bytes at the front of the pending ones give: nothing until more come, or one thing
// found; overlong is a sequence that outgrew kMaxParameters, dropped with what follows of it;
// reply is the introducer of a terminal's reply, whose body follows.
struct Parse {
  enum class Outcome : std::uint8_t { more, found, overlong, reply };
  Outcome outcome = Outcome::more;
  DecodedInput input{};
};

Parse more() { return {}; }
Parse found(Kind kind, std::size_t bytes, KeyWord key = 0) {
  return {Parse::Outcome::found, {kind, key, static_cast<std::uint32_t>(bytes)}};
}
Parse found_key(KeyWord key, std::size_t bytes) { return found(Kind::key, bytes, key); }
Parse dropped(std::size_t bytes) { return found(Kind::no_key, bytes); }
Parse overlong(std::size_t bytes) {
  return {Parse::Outcome::overlong, {Kind::no_key, 0, static_cast<std::uint32_t>(bytes)}};
}
Parse reply_begins() { return {Parse::Outcome::reply, {Kind::no_key, 0, 2}}; }

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }
bool is_letter(std::uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The key of ESC [ n ~: xterm's numbers, then the other terminals'.
const ExtendedKey* tilde_key(int n) {
  for (const ExtendedKey& key : kExtendedKeys)
    if (key.final_byte == '~' && key.number == n) return &key;
  for (const TildeAlias& alias : kTildeAliases)
    if (alias.number == n) return &extended_key(alias.key);
  return nullptr;
}

// The key of ESC [ 1 ; m X and ESC O X (Shift-Tab's Z takes no parameters).
const ExtendedKey* letter_key(char final_byte) {
  for (const ExtendedKey& key : kExtendedKeys)
    if (key.final_byte == final_byte && final_byte != '~' && key.key != TerminalKey::back_tab)
      return &key;
  return nullptr;
}

std::optional<Modifier> xterm_modifier(int parameter) {
  for (const XtermModifier& modifier : kXtermModifiers)
    if (modifier.parameter == parameter) return modifier.modifier;
  return std::nullopt;
}

// The key with the modifier, where the PC has that combination.
Parse extended(const ExtendedKey* key, std::optional<Modifier> modifier, std::size_t bytes) {
  const std::uint8_t scan = key && modifier ? scan_with(*key, *modifier) : 0;
  return scan == 0 ? dropped(bytes) : found_key(key_word(scan, 0), bytes);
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

// A whole sequence: ESC, '[' or 'O', its parameters and its final byte.
Parse finish_sequence(std::string_view s) {
  const bool csi = s[1] == '[';
  const char final_byte = s.back();
  const std::string_view parameters = s.substr(2, s.size() - 3);
  if (csi && final_byte == 'Z' && parameters.empty()) return found_key(kShiftTab, s.size());
  if (csi && final_byte == '~' && parameters == "200") return found(Kind::paste_start, s.size());
  if (csi && final_byte == '~' && parameters == "201") return found(Kind::paste_end, s.size());
  int first = 0, modifier = 0;
  const bool parsed = parse_parameters(parameters, first, modifier, 1);
  // rxvt's finals: ESC [ n ^ is Ctrl, ESC [ n $ Shift with the key of ESC [ n ~.
  if (final_byte == '^' || final_byte == '$') {
    if (!csi || !parsed || !is_digits(parameters)) return dropped(s.size());
    return extended(tilde_key(first), final_byte == '^' ? Modifier::ctrl : Modifier::shift,
                    s.size());
  }
  if (final_byte == '~') {
    if (!csi || !parsed || parameters.empty()) return dropped(s.size());
    return extended(tilde_key(first), xterm_modifier(modifier), s.size());
  }
  if (!parsed || first != 1) return dropped(s.size());
  return extended(letter_key(final_byte), xterm_modifier(modifier), s.size());
}

// Held bytes that never became a sequence: ESC O is Alt-O; otherwise the ESC is the Esc key,
// and the bytes after it are typing, decoded on their own.
Parse broken_off(std::string_view held) {
  if (held == "\x1BO") return found_key(key_word(kUsScanCode['o'], 0), 2);
  return found_key(kEscKey, 1);
}

// The Linux console's ESC [ [ and a final.
Parse parse_console_function(std::string_view s, bool final) {
  if (s.size() == 3) return final ? broken_off(s) : more();
  const std::uint8_t b = byte_at(s, 3);
  if (b < 0x20 || b > 0x7E) return broken_off(s.substr(0, 3));
  const std::size_t n = kConsoleFunctionFinals.find(static_cast<char>(b));
  if (n == std::string_view::npos) return dropped(4);
  return found_key(key_word(kExtendedKeys[n].plain, 0), 4);  // F1-F5 lead the table
}

// ESC [ or ESC O, parameter and intermediate bytes 20h-3Fh, a final byte 40h-7Eh.
Parse parse_sequence(std::string_view s, bool final) {
  if (s[1] == '[' && s.size() >= 3 && s[2] == '[') return parse_console_function(s, final);
  // An X10 mouse report: ESC [ M and three bytes of button and position, whatever they are.
  if (s[1] == '[' && s.size() >= 3 && s[2] == 'M') {
    if (s.size() == kMouseReportBytes) return dropped(kMouseReportBytes);
    return final ? dropped(s.size()) : more();
  }
  for (std::size_t i = 2; i < s.size(); ++i) {
    const std::uint8_t b = byte_at(s, i);
    // '$' is an intermediate byte, but after ESC [ and digits it is rxvt's Shift final.
    if (b == '$' && s[1] == '[' && is_digits(s.substr(2, i - 2)))
      return finish_sequence(s.substr(0, i + 1));
    if (b >= 0x20 && b <= 0x3F) {
      if (i - 2 >= kMaxParameters) return overlong(i + 1);
      continue;
    }
    if (b >= 0x40 && b <= 0x7E) return finish_sequence(s.substr(0, i + 1));
    return broken_off(s.substr(0, i));  // a control or non-ASCII byte breaks it off
  }
  return final ? broken_off(s) : more();
}

// A UTF-8 character, with the ranges that keep out overlong forms, surrogates and code points
// past U+10FFFF. A broken one is dropped; the byte that broke it starts afresh.
Parse parse_utf8(std::string_view s, bool final) {
  const std::uint8_t lead = byte_at(s, 0);
  std::size_t continuations = 0;
  char32_t code_point = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return dropped(1);  // 00h, 1Ch-1Fh, stray continuation bytes, C0h, C1h, F5h-FFh
  }
  for (std::size_t i = 1; i <= continuations; ++i) {
    if (i == s.size()) return final ? dropped(i) : more();
    const std::uint8_t b = byte_at(s, i);
    if (b < low || b > high) return dropped(i);
    code_point = code_point << 6 | (b & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  const std::optional<std::uint8_t> code = unicode_to_cp437(code_point);
  return code ? found_key(key_word(0, *code), continuations + 1) : dropped(continuations + 1);
}

Parse parse_plain(std::string_view s, bool final) {
  const std::uint8_t b = byte_at(s, 0);
  if (is_printable_ascii(b)) return found_key(us_key_word(b), 1);
  switch (b) {
    case 0x0D: return found_key(0x1C0D, 1);
    case 0x0A: return found_key(0x1C0A, 1);
    case 0x09: return found_key(0x0F09, 1);
    case 0x08: case 0x7F: return found_key(0x0E08, 1);
    case 0x03: return found_key(0x0000, 1);  // Ctrl-Break
    default: break;
  }
  if (b >= 0x01 && b <= 0x1A) return found_key(key_word(kUsScanCode['a' + b - 1], b), 1);
  return parse_utf8(s, final);
}

// The built-in table: what a PC keyboard gives for the bytes at the front.
Parse parse_builtin(std::string_view s, bool final) {
  if (byte_at(s, 0) != kEsc) return parse_plain(s, final);
  if (s.size() == 1) return final ? found_key(kEscKey, 1) : more();
  const std::uint8_t b = byte_at(s, 1);
  if (b == '[' || b == 'O') return parse_sequence(s, final);
  // A reply's introducer with more after it begins a reply; alone, or before another ESC, it is
  // what it means typed (Alt-P, Alt-X, or Esc and the byte).
  if (kReplyIntroducers.find(static_cast<char>(b)) != std::string_view::npos) {
    if (s.size() == 2 && !final) return more();
    if (s.size() > 2 && byte_at(s, 2) != kEsc) return reply_begins();
  }
  if (is_letter(b)) return found_key(key_word(kUsScanCode[b], 0), 2);  // Alt-letter
  if (const std::size_t i = kAltTopRow.find(static_cast<char>(b)); i != std::string_view::npos)
    return found_key(key_word(static_cast<std::uint8_t>(kAltTopRowFirstScan + i), 0), 2);
  return found_key(kEscKey, 1);  // Esc, then the byte as itself
}

// The terminal's own sequences come first: the longest one that the bytes begin with, once no
// longer one can still come. None when no learned sequence is there.
std::optional<Parse> parse_learned(std::string_view s, std::span<const LearnedSequence> learned,
                                   bool final) {
  const LearnedSequence* longest = nullptr;
  for (const LearnedSequence& candidate : learned) {
    const std::string_view sequence = candidate.sequence;
    if (s.substr(0, sequence.size()) == sequence) {
      if (!longest || sequence.size() > longest->sequence.size()) longest = &candidate;
    } else if (!final && sequence.size() > s.size() && sequence.substr(0, s.size()) == s) {
      return more();
    }
  }
  if (!longest) return std::nullopt;
  if (longest->keyless) return dropped(longest->sequence.size());
  return found_key(longest->key, longest->sequence.size());
}

// Whether the bytes begin a paste mark, or are the first bytes of one: the marks come before
// the terminal's own sequences.
bool could_be_paste_mark(std::string_view s) {
  for (const std::string_view mark : {kPasteStart, kPasteEnd}) {
    const std::size_t length = std::min(s.size(), mark.size());
    if (s.substr(0, length) == mark.substr(0, length)) return true;
  }
  return false;
}

}  // namespace

KeyDecoder::KeyDecoder(const TerminalKeys* terminal) {
  if (!terminal) return;
  for (const ExtendedKey& key : kExtendedKeys) {
    const std::string_view sequence = terminal->learned(key.key);
    if (!sequence.empty())
      learned_[learned_count_++] = {std::string(sequence), key_word(key.plain, 0)};
  }
  for (const std::string_view keyless : {terminal->learned_f12(), terminal->learned_f11()})
    if (!keyless.empty()) learned_[learned_count_++] = {std::string(keyless), 0, true};
}

void KeyDecoder::feed(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    if (take_reply_byte(b)) continue;
    if (skipping_ && skip_overlong(b)) continue;
    pending_.push_back(static_cast<char>(b));
    decode_pending(false);
  }
}

void KeyDecoder::flush() {
  // An ESC that ends a read inside a reply goes with it: it is most likely the first half of
  // its ESC \, and a backslash that opens the next read still ends the reply.
  if (reply_ == Reply::escape_held) {
    pending_.clear();
    add_reply_bytes(1);
    reply_ = Reply::escape_passed;
  }
  skipping_ = false;
  decode_pending(true);
}

void KeyDecoder::flush_as_typed() {
  if (reply_ == Reply::escape_held) return flush();
  skipping_ = false;
  if (pending_.empty()) return;
  push({Kind::no_key, 0, static_cast<std::uint32_t>(pending_.size())});
  pending_.clear();
}

bool KeyDecoder::holding_unfinished_sequence() const {
  if (skipping_) return true;  // an overlong sequence, whose final byte is still to come
  return reply_ == Reply::none && pending_.size() >= 2 && byte_at(pending_, 0) == kEsc &&
         (pending_[1] == '[' || pending_[1] == 'O');
}

// The introducer is found; what is held after it is the reply's first byte.
void KeyDecoder::begin_reply() {
  push({Kind::no_key, 0, 2});
  reply_open_ = true;
  reply_ = Reply::body;
  const std::string rest = pending_.substr(2);
  pending_.clear();
  for (const char c : rest)
    if (!take_reply_byte(static_cast<std::uint8_t>(c))) pending_.push_back(c);
}

// A byte inside a reply: true when the reply took it. An ESC in the body is held until the
// next byte tells whether it is the first of ESC \ or begins something that breaks the reply off.
bool KeyDecoder::take_reply_byte(std::uint8_t b) {
  switch (reply_) {
    case Reply::none:
      return false;
    case Reply::body:
      if (b == kEsc) {
        reply_ = Reply::escape_held;
        pending_.push_back(static_cast<char>(kEsc));
        return true;
      }
      add_reply_bytes(1);
      if (b == kBel) reply_ = Reply::none;
      return true;
    case Reply::escape_held:
      reply_ = Reply::none;
      if (b != '\\') return false;  // the held ESC begins what follows
      pending_.clear();
      add_reply_bytes(2);
      return true;
    case Reply::escape_passed:
      reply_ = Reply::none;
      if (b != '\\') return false;
      add_reply_bytes(1);
      return true;
  }
  return false;
}

void KeyDecoder::add_reply_bytes(std::uint32_t count) {
  if (reply_open_ && !found_.empty()) {
    found_.back().bytes += count;
    return;
  }
  push({Kind::no_key, 0, count});
  reply_open_ = true;
}

// The bytes of a sequence too long to be a key, up to its final byte, are dropped as they come;
// false for a byte that ends it without being part of it.
bool KeyDecoder::skip_overlong(std::uint8_t b) {
  const bool part = b >= 0x20 && b <= 0x7E;
  skipping_ = b <= 0x3F && part;
  if (!part) return false;
  if (!found_.empty() && found_.back().kind == Kind::no_key) {
    ++found_.back().bytes;
  } else {
    push({Kind::no_key, 0, 1});
  }
  return true;
}

// Takes what the pending bytes give off their front; final: no byte follows, so nothing waits.
void KeyDecoder::decode_pending(bool final) {
  const std::span<const LearnedSequence> learned(learned_.data(), learned_count_);
  while (!pending_.empty()) {
    const std::string_view s = pending_;
    std::optional<Parse> parse;
    if (learned_count_ != 0 && byte_at(s, 0) == kEsc && !could_be_paste_mark(s))
      parse = parse_learned(s, learned, final);
    if (!parse) parse = parse_builtin(s, final);
    if (parse->outcome == Parse::Outcome::more) return;
    if (parse->outcome == Parse::Outcome::reply) {
      begin_reply();
      continue;
    }
    push(parse->input);
    pending_.erase(0, parse->input.bytes);
    if (parse->outcome == Parse::Outcome::overlong) skipping_ = !final;
  }
}

void KeyDecoder::push(DecodedInput input) {
  if (input.kind == Kind::key) ++keys_waiting_;
  found_.push_back(input);
  reply_open_ = false;
}

std::optional<DecodedInput> KeyDecoder::next_input() {
  if (found_.empty()) return std::nullopt;
  const DecodedInput input = found_.front();
  found_.pop_front();
  if (input.kind == Kind::key) --keys_waiting_;
  return input;
}

std::optional<KeyWord> KeyDecoder::next() {
  while (std::optional<DecodedInput> input = next_input())
    if (input->kind == Kind::key) return input->key;
  return std::nullopt;
}

}  // namespace farlim
