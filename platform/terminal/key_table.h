// The keys that a terminal sends as escape sequences and the PC keyboard has: the cursor pad,
// F1-F10 and Shift-Tab. For each: its scan codes on the PC, plain and with Shift, Ctrl and Alt;
// the terminfo capability that names its sequence; and xterm's sequence, which it has where no
// terminfo entry says otherwise. The decoder reads this table one way, the encoder the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace farlim {

enum class TerminalKey : std::uint8_t {
  f1, f2, f3, f4, f5, f6, f7, f8, f9, f10,
  home, end, insert, del, page_up, page_down,
  up, down, right, left,
  back_tab,
};
inline constexpr std::size_t kTerminalKeyCount = 21;

struct ExtendedKey {
  TerminalKey key;
  std::string_view capability;  // the terminfo name of its sequence, "kf1"
  // Scan codes; 0 where the PC has no such key. Shift with a cursor key gives the plain key, as
  // the separate cursor keys of the AT keyboard do.
  std::uint8_t plain, shift, ctrl, alt;
  // xterm's form: ESC O final (ss3), ESC [ final, or ESC [ number ~ (final '~').
  bool ss3;
  char final_byte;
  std::uint8_t number;
};

inline constexpr std::array<ExtendedKey, kTerminalKeyCount> kExtendedKeys = {{
    {TerminalKey::f1, "kf1", 0x3B, 0x54, 0x5E, 0x68, true, 'P', 0},
    {TerminalKey::f2, "kf2", 0x3C, 0x55, 0x5F, 0x69, true, 'Q', 0},
    {TerminalKey::f3, "kf3", 0x3D, 0x56, 0x60, 0x6A, true, 'R', 0},
    {TerminalKey::f4, "kf4", 0x3E, 0x57, 0x61, 0x6B, true, 'S', 0},
    {TerminalKey::f5, "kf5", 0x3F, 0x58, 0x62, 0x6C, false, '~', 15},
    {TerminalKey::f6, "kf6", 0x40, 0x59, 0x63, 0x6D, false, '~', 17},
    {TerminalKey::f7, "kf7", 0x41, 0x5A, 0x64, 0x6E, false, '~', 18},
    {TerminalKey::f8, "kf8", 0x42, 0x5B, 0x65, 0x6F, false, '~', 19},
    {TerminalKey::f9, "kf9", 0x43, 0x5C, 0x66, 0x70, false, '~', 20},
    {TerminalKey::f10, "kf10", 0x44, 0x5D, 0x67, 0x71, false, '~', 21},
    {TerminalKey::home, "khome", 0x47, 0x47, 0x77, 0, false, 'H', 0},
    {TerminalKey::end, "kend", 0x4F, 0x4F, 0x75, 0, false, 'F', 0},
    {TerminalKey::insert, "kich1", 0x52, 0x52, 0, 0, false, '~', 2},
    {TerminalKey::del, "kdch1", 0x53, 0x53, 0, 0, false, '~', 3},
    {TerminalKey::page_up, "kpp", 0x49, 0x49, 0x84, 0, false, '~', 5},
    {TerminalKey::page_down, "knp", 0x51, 0x51, 0x76, 0, false, '~', 6},
    {TerminalKey::up, "kcuu1", 0x48, 0x48, 0, 0, false, 'A', 0},
    {TerminalKey::down, "kcud1", 0x50, 0x50, 0, 0, false, 'B', 0},
    {TerminalKey::right, "kcuf1", 0x4D, 0x4D, 0x74, 0, false, 'C', 0},
    {TerminalKey::left, "kcub1", 0x4B, 0x4B, 0x73, 0, false, 'D', 0},
    {TerminalKey::back_tab, "kcbt", 0x0F, 0, 0, 0, false, 'Z', 0},
}};

constexpr const ExtendedKey& extended_key(TerminalKey key) {
  return kExtendedKeys[static_cast<std::size_t>(key)];
}
constexpr bool in_key_order() {
  for (std::size_t i = 0; i < kTerminalKeyCount; ++i)
    if (static_cast<std::size_t>(kExtendedKeys[i].key) != i) return false;
  return true;
}
static_assert(in_key_order(), "extended_key() indexes the table by TerminalKey");

// Other numbers of ESC [ n ~ that terminals send for these keys, beside xterm's above: Home and
// End of the Linux console (1, 4) and of rxvt (7, 8), and rxvt's F1-F4.
struct TildeAlias {
  std::uint8_t number;
  TerminalKey key;
};
inline constexpr std::array<TildeAlias, 8> kTildeAliases = {{
    {1, TerminalKey::home}, {4, TerminalKey::end}, {7, TerminalKey::home},
    {8, TerminalKey::end}, {11, TerminalKey::f1}, {12, TerminalKey::f2},
    {13, TerminalKey::f3}, {14, TerminalKey::f4},
}};

// The Linux console's F1-F5: ESC [ [ and these finals.
inline constexpr std::string_view kConsoleFunctionFinals = "ABCDE";

// A key's modifier, and the parameter that xterm sends for it (ESC [ 1 ; 5 D is Ctrl-Left).
enum class Modifier : std::uint8_t { none, shift, ctrl, alt };
struct XtermModifier {
  Modifier modifier;
  std::uint8_t parameter;
};
inline constexpr std::array<XtermModifier, 4> kXtermModifiers = {{
    {Modifier::none, 1}, {Modifier::shift, 2}, {Modifier::alt, 3}, {Modifier::ctrl, 5},
}};

// The key's scan code with the modifier; 0 where the PC has no such key.
constexpr std::uint8_t scan_with(const ExtendedKey& key, Modifier modifier) {
  switch (modifier) {
    case Modifier::none: return key.plain;
    case Modifier::shift: return key.shift;
    case Modifier::ctrl: return key.ctrl;
    case Modifier::alt: return key.alt;
  }
  return 0;
}

// Alt with a key of the top row gives its own scan code, 78h for '1' to 83h for '='; terminals
// send ESC and the key's character. (Alt-letters keep the letter's scan code.)
inline constexpr std::string_view kAltTopRow = "1234567890-=";
inline constexpr std::uint8_t kAltTopRowFirstScan = 0x78;

// Longer sequences of a terminfo entry are not learned: no key of ours sends one.
inline constexpr std::size_t kMaxLearnedSequence = 16;

// F11 and F12, which the PC keyboard's table has no key words for, as xterm sends them: a
// session's record key when its terminal entry gives no other.
inline constexpr std::string_view kXtermF11 = "\x1B[23~";
inline constexpr std::string_view kXtermF12 = "\x1B[24~";

// A CSI or SS3 sequence without its final byte: ESC [ or ESC O with only parameter and
// intermediate bytes after it. Learned as a key, it would stand for the front of every sequence
// it begins (ex155's Shift-Tab ESC [ takes all of CSI, the paste marks with it).
constexpr bool is_unfinished_sequence(std::string_view s) {
  if (s.size() < 2 || s[0] != '\x1B' || (s[1] != '[' && s[1] != 'O')) return false;
  for (const char c : s.substr(2))
    if (c < 0x20 || c > 0x3F) return false;
  return true;
}

// The sequences that a terminal's terminfo entry gives for these keys (unmodified), indexed by
// TerminalKey, and for F11 and F12; empty where the entry has none.
struct TerminalKeys {
  std::array<std::string, kTerminalKeyCount> sequences{};
  std::string f11;  // kf11
  std::string f12;  // kf12
  const std::string& of(TerminalKey key) const {
    return sequences[static_cast<std::size_t>(key)];
  }
  // The key's sequence as the decoder learns it and the encoder sends it. Empty where the entry
  // has none, or one that cannot stand for the key: one not led by ESC (a single control byte,
  // such as ^H for Left, is a key of the PC already), one longer than kMaxLearnedSequence, a CSI
  // or SS3 sequence without its final byte, or one that a key earlier in the table has.
  std::string_view learned(TerminalKey key) const {
    const std::string& sequence = of(key);
    if (!can_stand_for_a_key(sequence)) return {};
    for (std::size_t earlier = 0; earlier < static_cast<std::size_t>(key); ++earlier)
      if (sequences[earlier] == sequence) return {};
    return sequence;
  }
  // F12's and F11's sequences as the decoder learns them (one input that gives no key word):
  // the entry's, on the same terms, and empty also where a key of the table has it, since that
  // key wins (and F12 wins over F11).
  std::string_view learned_f12() const { return learned_keyless(f12); }
  std::string_view learned_f11() const {
    return f11 == learned_f12() ? std::string_view() : learned_keyless(f11);
  }

 private:
  std::string_view learned_keyless(const std::string& sequence_of_key) const {
    if (!can_stand_for_a_key(sequence_of_key)) return {};
    for (const std::string& sequence : sequences)
      if (sequence == sequence_of_key) return {};
    return sequence_of_key;
  }
  static bool can_stand_for_a_key(std::string_view sequence) {
    return sequence.size() >= 2 && sequence.size() <= kMaxLearnedSequence &&
           sequence[0] == '\x1B' && !is_unfinished_sequence(sequence);
  }
};

}  // namespace farlim
