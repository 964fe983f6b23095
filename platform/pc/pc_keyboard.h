// The PC keyboard as the BIOS keyboard service (interrupt 16h, function 00h) reads it: the key
// word that each key gives with the shift keys held and the locks set, on the US keyboard. One
// table, read forwards for the word of a key press and backwards for the press that types a word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "platform/pc/us_keyboard.h"
#include "platform/platform.h"

namespace farlim {

// A key, numbered as the Linux input subsystem numbers it: 1 to 83 are the PC's own scan codes;
// the keys of the enhanced keyboard have numbers of their own.
using KeyCode = std::uint16_t;
// Every key number the input subsystem has (KEY_CNT): a table by KeyCode has this many rows.
inline constexpr std::size_t kKeyCodeCount = 0x300;

namespace key_code {
inline constexpr KeyCode esc = 1;
inline constexpr KeyCode digit_1 = 2;  // ... digit_9 = 10
inline constexpr KeyCode digit_0 = 11;
inline constexpr KeyCode minus = 12;
inline constexpr KeyCode equal = 13;
inline constexpr KeyCode backspace = 14;
inline constexpr KeyCode tab = 15;
inline constexpr KeyCode q = 16;
inline constexpr KeyCode left_brace = 26;
inline constexpr KeyCode right_brace = 27;
inline constexpr KeyCode enter = 28;
inline constexpr KeyCode left_ctrl = 29;
inline constexpr KeyCode a = 30;
inline constexpr KeyCode semicolon = 39;
inline constexpr KeyCode apostrophe = 40;
inline constexpr KeyCode grave = 41;
inline constexpr KeyCode left_shift = 42;
inline constexpr KeyCode backslash = 43;
inline constexpr KeyCode z = 44;
inline constexpr KeyCode comma = 51;
inline constexpr KeyCode dot = 52;
inline constexpr KeyCode slash = 53;
inline constexpr KeyCode right_shift = 54;
inline constexpr KeyCode keypad_asterisk = 55;
inline constexpr KeyCode left_alt = 56;
inline constexpr KeyCode space = 57;
inline constexpr KeyCode caps_lock = 58;
inline constexpr KeyCode f1 = 59;  // ... f10 = 68
inline constexpr KeyCode f10 = 68;
inline constexpr KeyCode num_lock = 69;
inline constexpr KeyCode scroll_lock = 70;
inline constexpr KeyCode keypad_7 = 71;
inline constexpr KeyCode keypad_8 = 72;
inline constexpr KeyCode keypad_9 = 73;
inline constexpr KeyCode keypad_minus = 74;
inline constexpr KeyCode keypad_4 = 75;
inline constexpr KeyCode keypad_5 = 76;
inline constexpr KeyCode keypad_6 = 77;
inline constexpr KeyCode keypad_plus = 78;
inline constexpr KeyCode keypad_1 = 79;
inline constexpr KeyCode keypad_2 = 80;
inline constexpr KeyCode keypad_3 = 81;
inline constexpr KeyCode keypad_0 = 82;
inline constexpr KeyCode keypad_dot = 83;
inline constexpr KeyCode f11 = 87;
inline constexpr KeyCode f12 = 88;
inline constexpr KeyCode keypad_enter = 96;
inline constexpr KeyCode right_ctrl = 97;
inline constexpr KeyCode keypad_slash = 98;
inline constexpr KeyCode right_alt = 100;
inline constexpr KeyCode home = 102;
inline constexpr KeyCode up = 103;
inline constexpr KeyCode page_up = 104;
inline constexpr KeyCode left = 105;
inline constexpr KeyCode right = 106;
inline constexpr KeyCode end = 107;
inline constexpr KeyCode down = 108;
inline constexpr KeyCode page_down = 109;
inline constexpr KeyCode insert = 110;
inline constexpr KeyCode del = 111;
inline constexpr KeyCode left_meta = 125;
inline constexpr KeyCode right_meta = 126;
}  // namespace key_code

// The shift keys held and the locks set when a key is pressed.
struct ShiftState {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool caps_lock = false;
  bool num_lock = false;
  friend bool operator==(const ShiftState&, const ShiftState&) = default;
};

// A key press that types a key word: the key, with the shift keys to hold around it.
struct KeyStroke {
  KeyCode key = 0;
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

namespace pc_keyboard_detail {

inline constexpr KeyWord kNone = 0;  // no key of the table gives 0000h (Ctrl-Break)

// How the locks act on a key: Caps Lock swaps the case of a letter; on the keypad, Num Lock
// swaps the cursor key (plain) for the digit (shift).
enum class Lock : std::uint8_t { none, caps, num };

struct KeyRow {
  KeyCode key;
  KeyWord plain, shift, ctrl, alt;
  Lock lock = Lock::none;
};

constexpr KeyRow letter(KeyCode key, char lower) {
  const auto scan = static_cast<std::uint8_t>(key);
  return {key, key_word(scan, static_cast<std::uint8_t>(lower)),
          key_word(scan, static_cast<std::uint8_t>(lower - 0x20)),
          key_word(scan, static_cast<std::uint8_t>(lower - 0x60)), key_word(scan, 0), Lock::caps};
}
constexpr KeyRow function_key(int n) {  // F1 .. F10
  const auto step = static_cast<std::uint8_t>(n - 1);
  const auto scan = [step](int first) { return key_word(static_cast<std::uint8_t>(first + step), 0); };
  return {static_cast<KeyCode>(key_code::f1 + step), scan(0x3B), scan(0x54), scan(0x5E),
          scan(0x68)};
}

// In the order the table is searched backwards: the main keys, the separate cursor keys, then
// the keypad, so that a word that several keys give is typed with the main one.
inline constexpr KeyRow kRows[] = {
    {key_code::esc, 0x011B, 0x011B, 0x011B, kNone},
    {2, 0x0231, 0x0221, kNone, 0x7800},
    {3, 0x0332, 0x0340, 0x0300, 0x7900},
    {4, 0x0433, 0x0423, kNone, 0x7A00},
    {5, 0x0534, 0x0524, kNone, 0x7B00},
    {6, 0x0635, 0x0625, kNone, 0x7C00},
    {7, 0x0736, 0x075E, 0x071E, 0x7D00},
    {8, 0x0837, 0x0826, kNone, 0x7E00},
    {9, 0x0938, 0x092A, kNone, 0x7F00},
    {10, 0x0A39, 0x0A28, kNone, 0x8000},
    {key_code::digit_0, 0x0B30, 0x0B29, kNone, 0x8100},
    {key_code::minus, 0x0C2D, 0x0C5F, 0x0C1F, 0x8200},
    {key_code::equal, 0x0D3D, 0x0D2B, kNone, 0x8300},
    {key_code::backspace, 0x0E08, 0x0E08, 0x0E7F, kNone},
    {key_code::tab, 0x0F09, 0x0F00, kNone, kNone},
    letter(16, 'q'), letter(17, 'w'), letter(18, 'e'), letter(19, 'r'), letter(20, 't'),
    letter(21, 'y'), letter(22, 'u'), letter(23, 'i'), letter(24, 'o'), letter(25, 'p'),
    {key_code::left_brace, 0x1A5B, 0x1A7B, 0x1A1B, kNone},
    {key_code::right_brace, 0x1B5D, 0x1B7D, 0x1B1D, kNone},
    {key_code::enter, 0x1C0D, 0x1C0D, 0x1C0A, kNone},
    letter(30, 'a'), letter(31, 's'), letter(32, 'd'), letter(33, 'f'), letter(34, 'g'),
    letter(35, 'h'), letter(36, 'j'), letter(37, 'k'), letter(38, 'l'),
    {key_code::semicolon, 0x273B, 0x273A, kNone, kNone},
    {key_code::apostrophe, 0x2827, 0x2822, kNone, kNone},
    {key_code::grave, 0x2960, 0x297E, kNone, kNone},
    {key_code::backslash, 0x2B5C, 0x2B7C, 0x2B1C, kNone},
    letter(44, 'z'), letter(45, 'x'), letter(46, 'c'), letter(47, 'v'), letter(48, 'b'),
    letter(49, 'n'), letter(50, 'm'),
    {key_code::comma, 0x332C, 0x333C, kNone, kNone},
    {key_code::dot, 0x342E, 0x343E, kNone, kNone},
    {key_code::slash, 0x352F, 0x353F, kNone, kNone},
    {key_code::space, 0x3920, 0x3920, 0x3920, 0x3920},
    function_key(1), function_key(2), function_key(3), function_key(4), function_key(5),
    function_key(6), function_key(7), function_key(8), function_key(9), function_key(10),
    // F11 and F12 give their words (through function 10h on the PC), though they have no slot.
    {key_code::f11, 0x8500, 0x8700, 0x8900, 0x8B00},
    {key_code::f12, 0x8600, 0x8800, 0x8A00, 0x8C00},
    // The separate cursor keys give their keypad twins' words; Shift leaves them as they are.
    {key_code::home, 0x4700, 0x4700, 0x7700, kNone},
    {key_code::up, 0x4800, 0x4800, kNone, kNone},
    {key_code::page_up, 0x4900, 0x4900, 0x8400, kNone},
    {key_code::left, 0x4B00, 0x4B00, 0x7300, kNone},
    {key_code::right, 0x4D00, 0x4D00, 0x7400, kNone},
    {key_code::end, 0x4F00, 0x4F00, 0x7500, kNone},
    {key_code::down, 0x5000, 0x5000, kNone, kNone},
    {key_code::page_down, 0x5100, 0x5100, 0x7600, kNone},
    {key_code::insert, 0x5200, 0x5200, kNone, kNone},
    {key_code::del, 0x5300, 0x5300, kNone, kNone},
    // The keypad. Alt with a digit key gives no word: the BIOS composes a character code from
    // the digits, which a filter of single key presses cannot take apart from what it passed.
    {key_code::keypad_asterisk, 0x372A, 0x372A, kNone, kNone},
    {key_code::keypad_7, 0x4700, 0x4737, 0x7700, kNone, Lock::num},
    {key_code::keypad_8, 0x4800, 0x4838, kNone, kNone, Lock::num},
    {key_code::keypad_9, 0x4900, 0x4939, 0x8400, kNone, Lock::num},
    {key_code::keypad_minus, 0x4A2D, 0x4A2D, kNone, kNone},
    {key_code::keypad_4, 0x4B00, 0x4B34, 0x7300, kNone, Lock::num},
    {key_code::keypad_5, kNone, 0x4C35, kNone, kNone, Lock::num},
    {key_code::keypad_6, 0x4D00, 0x4D36, 0x7400, kNone, Lock::num},
    {key_code::keypad_plus, 0x4E2B, 0x4E2B, kNone, kNone},
    {key_code::keypad_1, 0x4F00, 0x4F31, 0x7500, kNone, Lock::num},
    {key_code::keypad_2, 0x5000, 0x5032, kNone, kNone, Lock::num},
    {key_code::keypad_3, 0x5100, 0x5133, 0x7600, kNone, Lock::num},
    {key_code::keypad_0, 0x5200, 0x5230, kNone, kNone, Lock::num},
    {key_code::keypad_dot, 0x5300, 0x532E, kNone, kNone, Lock::num},
    {key_code::keypad_enter, 0x1C0D, 0x1C0D, 0x1C0A, kNone},
    {key_code::keypad_slash, 0x352F, 0x352F, kNone, kNone},
};

inline constexpr std::size_t kKeyCodes = 128;  // every key of the table is numbered below this

// Each key code's row in kRows, or -1.
constexpr std::array<std::int8_t, kKeyCodes> make_row_index() {
  std::array<std::int8_t, kKeyCodes> index{};
  for (std::int8_t& each : index) each = -1;
  for (std::size_t row = 0; row < std::size(kRows); ++row)
    index[kRows[row].key] = static_cast<std::int8_t>(row);
  return index;
}
inline constexpr std::array<std::int8_t, kKeyCodes> kRowIndex = make_row_index();

// Alt over Ctrl over Shift, as the BIOS looks at them; the locks swap the plain and shifted
// words of the keys they act on.
constexpr KeyWord word_of(const KeyRow& row, ShiftState state) {
  if (state.alt) return row.alt;
  if (state.ctrl) return row.ctrl;
  const bool swapped = (row.lock == Lock::caps && state.caps_lock) ||
                       (row.lock == Lock::num && state.num_lock);
  return state.shift != swapped ? row.shift : row.plain;
}

// The modifiers tried in turn for a word: none first, then one at a time. Alt over Ctrl over
// Shift means that no word needs two.
inline constexpr KeyStroke kModifierSets[] = {
    {0, false, false, false}, {0, true, false, false}, {0, false, true, false},
    {0, false, false, true}};

constexpr std::optional<KeyStroke> exact_stroke(KeyWord word, ShiftState locks) {
  for (KeyStroke modifiers : kModifierSets) {
    const ShiftState state{modifiers.shift, modifiers.ctrl, modifiers.alt, locks.caps_lock,
                           locks.num_lock};
    for (const KeyRow& row : kRows)
      if (word_of(row, state) == word && word != kNone) {
        modifiers.key = row.key;
        return modifiers;
      }
  }
  return std::nullopt;
}

// The word that stands for a character whatever scan code came with it: a printable one with
// its US scan code; a control character as the key that gives it with the fewest shift keys,
// the main keys first (CR Enter, LF Ctrl-Enter, BS Backspace, Ctrl-A ...).
constexpr std::optional<KeyWord> character_word(std::uint8_t character) {
  if (is_printable_ascii(character)) return us_key_word(character);
  if (character == 0 || character > 0x1F) return std::nullopt;
  for (const KeyStroke& modifiers : kModifierSets)
    for (const KeyRow& row : kRows) {
      const KeyWord word = word_of(row, {modifiers.shift, modifiers.ctrl, modifiers.alt, false, false});
      if (word != kNone && char_code(word) == character) return word;
    }
  return std::nullopt;
}

}  // namespace pc_keyboard_detail

// The key word that the BIOS gives for the key pressed in that state; none for a shift or lock
// key itself, a key the PC does not have, and a combination that gives no word on the PC.
constexpr std::optional<KeyWord> bios_key_word(KeyCode key, ShiftState state) {
  using namespace pc_keyboard_detail;
  if (key >= kKeyCodes || kRowIndex[key] < 0) return std::nullopt;
  const KeyWord word = word_of(kRows[kRowIndex[key]], state);
  if (word == kNone) return std::nullopt;
  return word;
}

namespace pc_keyboard_detail {

// The key press for a word as the table is searched backwards: the exact word, else, for a
// character word, the word of the character alone. The reference of the strokes' table below,
// and stroke_of itself where it is evaluated at compile time.
constexpr std::optional<KeyStroke> searched_stroke(KeyWord word, ShiftState locks) {
  if (const std::optional<KeyStroke> exact = exact_stroke(word, locks)) return exact;
  const std::optional<KeyWord> alone = character_word(char_code(word));
  if (!alone || *alone == word) return std::nullopt;
  return exact_stroke(*alone, locks);
}

// The press of every word for one state of Caps Lock and Num Lock, built once per state at its
// first use: typing a definition looks each word up instead of searching the table.
std::optional<KeyStroke> tabled_stroke(KeyWord word, ShiftState locks);

}  // namespace pc_keyboard_detail

// The key press that gives `word` with Caps Lock and Num Lock as `locks` has them: the fewest
// shift keys, then the main keys before the cursor keys and the keypad. A character word
// (01h-7Eh) whose scan code no key gives with that character is typed as the character alone,
// as a terminal sends it: its US key, or for a control character the key that gives it (CR is
// Enter). Words that no key gives (the characters 80h-FFh, scan codes the PC keyboard lacks)
// have none. The shift keys held in `locks` play no part.
constexpr std::optional<KeyStroke> stroke_of(KeyWord word, ShiftState locks) {
  if (std::is_constant_evaluated()) return pc_keyboard_detail::searched_stroke(word, locks);
  return pc_keyboard_detail::tabled_stroke(word, locks);
}

static_assert(bios_key_word(key_code::a, {}) == 0x1E61);
static_assert(bios_key_word(key_code::a, {.shift = true}) == 0x1E41);
static_assert(bios_key_word(key_code::a, {.ctrl = true}) == 0x1E01);
static_assert(bios_key_word(key_code::a, {.alt = true}) == 0x1E00);
static_assert(bios_key_word(key_code::f1, {.shift = true}) == 0x5400);
static_assert(bios_key_word(key_code::up, {}) == 0x4800);
static_assert(!bios_key_word(key_code::left_shift, {}));

}  // namespace farlim
