#include "platform/pc/pc_keyboard.h"

#include <array>

namespace farlim {
namespace {

// How the locks act on a key: Caps Lock swaps the case of a letter, Num Lock swaps a keypad
// key's plain and shifted words; other keys ignore both.
enum class Lock : std::uint8_t { none, caps, num };

struct KeyRow {
  KeyCode key;
  KeyWord plain, shift, ctrl, alt;  // 0: the BIOS reports nothing
  Lock lock;
};

constexpr KeyWord kNone = 0;

constexpr KeyRow letter(KeyCode key, char lower) {
  const auto scan = static_cast<std::uint8_t>(key);
  const auto c = static_cast<std::uint8_t>(lower);
  return {key, key_word(scan, c), key_word(scan, static_cast<std::uint8_t>(c - 0x20)),
          key_word(scan, static_cast<std::uint8_t>(c - 0x60)), key_word(scan, 0), Lock::caps};
}

constexpr KeyRow digit(KeyCode key, char plain, char shifted, KeyWord ctrl) {
  const auto scan = static_cast<std::uint8_t>(key);
  // Alt with the top row gives 78h for '1' ... 83h for '='.
  return {key, key_word(scan, static_cast<std::uint8_t>(plain)),
          key_word(scan, static_cast<std::uint8_t>(shifted)), ctrl,
          key_word(static_cast<std::uint8_t>(0x78 + key - 2), 0), Lock::none};
}

constexpr KeyRow sign(KeyCode key, char plain, char shifted, KeyWord ctrl) {
  const auto scan = static_cast<std::uint8_t>(key);
  return {key, key_word(scan, static_cast<std::uint8_t>(plain)),
          key_word(scan, static_cast<std::uint8_t>(shifted)), ctrl, kNone, Lock::none};
}

constexpr KeyRow function_key(KeyCode key, std::uint8_t plain, std::uint8_t shift,
                              std::uint8_t ctrl, std::uint8_t alt) {
  return {key, key_word(plain, 0), key_word(shift, 0), key_word(ctrl, 0), key_word(alt, 0),
          Lock::none};
}

// A keypad key: its cursor word (plain) and digit (shifted, or plain with Num Lock).
constexpr KeyRow keypad(KeyCode key, std::uint8_t scan, char digit_char, KeyWord ctrl) {
  return {key, key_word(scan, 0), key_word(scan, static_cast<std::uint8_t>(digit_char)), ctrl,
          kNone, Lock::num};
}

// A grey cursor key gives its keypad twin's cursor word, with Shift too.
constexpr KeyRow grey(KeyCode key, std::uint8_t scan, KeyWord ctrl) {
  return {key, key_word(scan, 0), key_word(scan, 0), ctrl, kNone, Lock::none};
}

// Grey keys stand before their keypad twins, so that a word is typed with the key that Num Lock
// leaves alone.
constexpr std::array<KeyRow, 101> kTable = {{
    {key_code::esc, 0x011B, 0x011B, 0x011B, kNone, Lock::none},
    digit(2, '1', '!', kNone), digit(3, '2', '@', 0x0300), digit(4, '3', '#', kNone),
    digit(5, '4', '$', kNone), digit(6, '5', '%', kNone), digit(7, '6', '^', 0x071E),
    digit(8, '7', '&', kNone), digit(9, '8', '*', kNone), digit(10, '9', '(', kNone),
    digit(11, '0', ')', kNone), digit(12, '-', '_', 0x0C1F), digit(13, '=', '+', kNone),
    {key_code::backspace, 0x0E08, 0x0E08, 0x0E7F, kNone, Lock::none},
    {key_code::tab, 0x0F09, 0x0F00, kNone, kNone, Lock::none},
    letter(16, 'q'), letter(17, 'w'), letter(18, 'e'), letter(19, 'r'), letter(20, 't'),
    letter(21, 'y'), letter(22, 'u'), letter(23, 'i'), letter(24, 'o'), letter(25, 'p'),
    sign(26, '[', '{', 0x1A1B), sign(27, ']', '}', 0x1B1D),
    {key_code::enter, 0x1C0D, 0x1C0D, 0x1C0A, kNone, Lock::none},
    letter(30, 'a'), letter(31, 's'), letter(32, 'd'), letter(33, 'f'), letter(34, 'g'),
    letter(35, 'h'), letter(36, 'j'), letter(37, 'k'), letter(38, 'l'),
    sign(39, ';', ':', kNone), sign(40, '\'', '"', kNone), sign(41, '`', '~', kNone),
    sign(43, '\\', '|', 0x2B1C),
    letter(44, 'z'), letter(45, 'x'), letter(46, 'c'), letter(47, 'v'), letter(48, 'b'),
    letter(49, 'n'), letter(50, 'm'),
    sign(51, ',', '<', kNone), sign(52, '.', '>', kNone), sign(53, '/', '?', kNone),
    {key_code::kp_asterisk, 0x372A, 0x372A, kNone, kNone, Lock::none},
    {key_code::space, 0x3920, 0x3920, 0x3920, 0x3920, Lock::none},
    function_key(59, 0x3B, 0x54, 0x5E, 0x68), function_key(60, 0x3C, 0x55, 0x5F, 0x69),
    function_key(61, 0x3D, 0x56, 0x60, 0x6A), function_key(62, 0x3E, 0x57, 0x61, 0x6B),
    function_key(63, 0x3F, 0x58, 0x62, 0x6C), function_key(64, 0x40, 0x59, 0x63, 0x6D),
    function_key(65, 0x41, 0x5A, 0x64, 0x6E), function_key(66, 0x42, 0x5B, 0x65, 0x6F),
    function_key(67, 0x43, 0x5C, 0x66, 0x70), function_key(68, 0x44, 0x5D, 0x67, 0x71),
    function_key(key_code::f11, 0x85, 0x87, 0x89, 0x8B),
    function_key(key_code::f12, 0x86, 0x88, 0x8A, 0x8C),
    grey(key_code::home, 0x47, 0x7700), grey(key_code::up, 0x48, kNone),
    grey(key_code::page_up, 0x49, 0x8400), grey(key_code::left, 0x4B, 0x7300),
    grey(key_code::right, 0x4D, 0x7400), grey(key_code::end, 0x4F, 0x7500),
    grey(key_code::down, 0x50, kNone), grey(key_code::page_down, 0x51, 0x7600),
    grey(key_code::insert, 0x52, kNone), grey(key_code::del, 0x53, kNone),
    keypad(71, 0x47, '7', 0x7700), keypad(72, 0x48, '8', kNone), keypad(73, 0x49, '9', 0x8400),
    {74, 0x4A2D, 0x4A2D, kNone, kNone, Lock::none},
    keypad(75, 0x4B, '4', 0x7300),
    {76, kNone, 0x4C35, kNone, kNone, Lock::num},
    keypad(77, 0x4D, '6', 0x7400),
    {78, 0x4E2B, 0x4E2B, kNone, kNone, Lock::none},
    keypad(79, 0x4F, '1', 0x7500), keypad(80, 0x50, '2', kNone), keypad(81, 0x51, '3', 0x7600),
    keypad(82, 0x52, '0', kNone), keypad(83, 0x53, '.', kNone),
    {key_code::kp_enter, 0x1C0D, 0x1C0D, 0x1C0A, kNone, Lock::none},
    {key_code::kp_slash, 0x352F, 0x352F, kNone, kNone, Lock::none},
}};

constexpr std::array<KeyCode, kTable.size()> make_keys() {
  std::array<KeyCode, kTable.size()> keys{};
  for (std::size_t i = 0; i < kTable.size(); ++i) keys[i] = kTable[i].key;
  return keys;
}
constexpr std::array<KeyCode, kTable.size()> kKeys = make_keys();

const KeyRow* row_of(KeyCode key) {
  for (const KeyRow& row : kTable)
    if (row.key == key) return &row;
  return nullptr;
}

// The BIOS looks at Alt first, then Ctrl, then Shift with the locks.
KeyWord word_of(const KeyRow& row, ShiftState state) {
  if (state.alt) return row.alt;
  if (state.ctrl) return row.ctrl;
  bool shifted = state.shift;
  if ((row.lock == Lock::caps && state.caps_lock) || (row.lock == Lock::num && state.num_lock))
    shifted = !shifted;
  return shifted ? row.shift : row.plain;
}

}  // namespace

std::optional<KeyWord> bios_key_word(KeyCode key, ShiftState state) {
  const KeyRow* row = row_of(key);
  if (!row) return std::nullopt;
  const KeyWord word = word_of(*row, state);
  if (word == kNone) return std::nullopt;
  return word;
}

std::optional<KeyStroke> stroke_of(KeyWord word, ShiftState locks) {
  // Fewest shift keys first: plain, Shift, Ctrl, Alt.
  constexpr std::array<KeyStroke, 4> kHolds = {{{0, false, false, false},
                                                {0, true, false, false},
                                                {0, false, true, false},
                                                {0, false, false, true}}};
  for (const KeyStroke& hold : kHolds)
    for (const KeyRow& row : kTable) {
      ShiftState state = locks;
      state.shift = hold.shift;
      state.ctrl = hold.ctrl;
      state.alt = hold.alt;
      if (bios_key_word(row.key, state) == word)
        return KeyStroke{row.key, hold.shift, hold.ctrl, hold.alt};
    }
  return std::nullopt;
}

std::span<const KeyCode> pc_keys() { return kKeys; }

}  // namespace farlim
