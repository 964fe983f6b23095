// Keys read and key words typed through the user's keyboard layout rather than the US one: what
// a layout makes of one press and the key word that press gives, and the table of the presses
// that type each character in the layout. The host compiles the layout and fills these in; the
// rules here know nothing of how.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "platform/pc/pc_keyboard.h"
#include "platform/pc/us_keyboard.h"
#include "platform/platform.h"

namespace farlim {

// What the layout makes of one key press, in the state it is pressed in.
struct LayoutPress {
  KeyCode key = 0;
  // The shift keys and locks as the layout has them; alt is its Alt modifier, never AltGr.
  ShiftState state{};
  // The character at the level the press is at (Shift, AltGr and the locks applied) as a code
  // page 437 code; none for a key that gives none, a dead key, or a character the code page lacks.
  std::optional<std::uint8_t> character{};
  // The letter a-z at the key's level 1 in the group in force; none for any other symbol.
  std::optional<char> letter{};
  // The key gives no character of its own, whatever its level: F1, the cursor keys, Enter, Tab,
  // Backspace, Esc, the keypad, the shift and lock keys. These are read as the PC keys they are.
  bool is_function_key = false;
  // The key is a dead key at its level: it gives no character and waits for the key after it.
  bool dead_key = false;
  friend bool operator==(const LayoutPress&, const LayoutPress&) = default;
};

namespace layout_keyboard_detail {

inline constexpr KeyCode kIsoKey = 86;   // KEY_102ND: < > on most European keyboards
inline constexpr KeyCode kRoKey = 89;    // KEY_RO: the Japanese \ _ key
inline constexpr KeyCode kYenKey = 124;  // KEY_YEN: the Japanese yen key
inline constexpr KeyCode kNationalKeys[] = {kIsoKey, kRoKey, kYenKey};
inline constexpr KeyCode kKeypadKeys[] = {
    key_code::keypad_asterisk, key_code::keypad_7,     key_code::keypad_8,
    key_code::keypad_9,        key_code::keypad_minus, key_code::keypad_4,
    key_code::keypad_5,        key_code::keypad_6,     key_code::keypad_plus,
    key_code::keypad_1,        key_code::keypad_2,     key_code::keypad_3,
    key_code::keypad_0,        key_code::keypad_dot,   key_code::keypad_enter,
    key_code::keypad_slash};

constexpr bool is_keypad_key(KeyCode key) {
  for (const KeyCode keypad : kKeypadKeys)
    if (key == keypad) return true;
  return false;
}

// A key of the PC keyboard's table (its shift and lock keys aside).
constexpr bool is_pc_key(KeyCode key) {
  return bios_key_word(key, {}) || bios_key_word(key, {.shift = true});
}

}  // namespace layout_keyboard_detail

// The characters that a key word is typed as and read from through a layout: printable ASCII
// and the code page 437 glyphs 80h-FEh, those that farlim x11 types by their glyphs (FFh, the
// no-break space, is none of them).
constexpr bool is_layout_character(std::uint8_t code) {
  return is_printable_ascii(code) || (code >= 0x80 && code <= 0xFE);
}

// The scan code of the PC keyboard's key: the Linux key numbers 1 to 88 are the PC's scan codes
// (KEY_102ND is 56h); the Japanese keys have scan codes of their own. None for other keys.
constexpr std::optional<std::uint8_t> pc_scan_code(KeyCode key) {
  using namespace layout_keyboard_detail;
  if (key >= 1 && key <= key_code::f12) return static_cast<std::uint8_t>(key);
  if (key == kRoKey) return 0x73;
  if (key == kYenKey) return 0x7D;
  return std::nullopt;
}

// Where a key stands among those that type a character, tried in this order: 0 the PC's own
// main keys, 1 the keys of national keyboards that the US one lacks (the ISO key beside left
// Shift, which a US keyboard may not have; the Japanese keys), 2 the keypad, last, as it sends
// sequences of its own to a terminal in application keypad mode. None for a key that types no
// character of a table.
constexpr std::optional<int> typing_key_tier(KeyCode key) {
  using namespace layout_keyboard_detail;
  if (key >= kKeyCodeCount) return std::nullopt;
  if (is_keypad_key(key)) return 2;
  for (const KeyCode national : kNationalKeys)
    if (key == national) return 1;
  if (is_pc_key(key)) return 0;
  return std::nullopt;
}

// The key word that a press gives through its layout:
// - with Ctrl or Alt held, a key whose level-1 character is a letter is the US key of that
//   letter (Alt and the key labelled A on a French keyboard is Alt-A, 1E00h); any other key is
//   the PC key at its place;
// - a key with no character of its own (F1, the cursor keys, the keypad, Enter ...) is the PC
//   key at its place, the keypad's words following Num Lock as the BIOS has it;
// - a character that a US key gives (printable ASCII) has that US key's word, as if typed there
//   (the German key labelled Z gives 'z', 2C7Ah);
// - a code page 437 character 80h-FEh that no US key gives has the physical key's scan code, as
//   DOS's national keyboard drivers gave it (the German a-umlaut 84h on scan code 28h is 2884h);
// - anything else gives none: a dead key, a character the code page lacks, one below 20h (the
//   glyphs of the control codes, such as the section sign 15h, would be typed back as Ctrl keys).
constexpr std::optional<KeyWord> layout_key_word(const LayoutPress& press) {
  const ShiftState& state = press.state;
  if (state.ctrl || state.alt) {
    if (press.letter && *press.letter >= 'a' && *press.letter <= 'z')
      return bios_key_word(kUsScanCode[static_cast<unsigned char>(*press.letter)], state);
    return bios_key_word(press.key, state);
  }
  if (press.is_function_key) return bios_key_word(press.key, state);
  if (!press.character) return std::nullopt;
  const std::uint8_t character = *press.character;
  if (is_printable_ascii(character)) return us_key_word(character);
  const std::optional<std::uint8_t> scan = pc_scan_code(press.key);
  if (is_layout_character(character) && scan) return key_word(*scan, character);
  return std::nullopt;
}

// One key press of the typing: the key, with Shift, AltGr (level 3), Ctrl and Alt held around it.
struct LayoutStroke {
  KeyCode key = 0;
  bool shift = false;
  bool level3 = false;
  bool ctrl = false;
  bool alt = false;
  friend bool operator==(const LayoutStroke&, const LayoutStroke&) = default;
};

// The presses that type one key word: one stroke, or a dead key's stroke and then the key's.
struct LayoutTyping {
  std::array<LayoutStroke, 2> strokes{};
  std::uint8_t count = 0;  // 0: the layout has no presses for it
  friend bool operator==(const LayoutTyping&, const LayoutTyping&) = default;
};

// Caps Lock and Num Lock, the states a table is made for: the typing works around a lock, never
// switches it.
inline constexpr std::size_t kLockStates = 4;
constexpr std::size_t lock_index(ShiftState locks) {
  return (locks.caps_lock ? 1u : 0u) + (locks.num_lock ? 2u : 0u);
}

// One group of a layout (a layout of its own, such as the Russian one beside the US one).
struct LayoutGroup {
  // By lock state (lock_index) and code page 437 code: the presses that give the character.
  std::array<std::array<LayoutTyping, 256>, kLockStates> characters{};
  // The key whose level 1 is each letter a-z, for Ctrl and Alt with a letter; 0 where none is.
  std::array<KeyCode, 26> letter_keys{};
};

// A layout's typing, made once from its keymap.
struct LayoutTable {
  std::vector<LayoutGroup> groups;  // one at least
  KeyCode level3_key = 0;           // the key that gives level 3 (AltGr); 0 when none does
};

namespace layout_keyboard_detail {

// The letter of the US key at a place, or none.
constexpr std::optional<char> us_letter_of(KeyCode key) {
  for (char letter = 'a'; letter <= 'z'; ++letter)
    if (kUsScanCode[static_cast<unsigned char>(letter)] == key) return letter;
  return std::nullopt;
}

constexpr LayoutTyping one_stroke(LayoutStroke stroke) { return {{stroke, LayoutStroke{}}, 1}; }

// A keypad key that gives the printable character word exactly, with or without Shift, where
// no US main key does (372Ah, keypad 7's 4737h): the keypad is read as the PC keys in every
// layout, so those words are typed by the same keys.
constexpr std::optional<LayoutStroke> keypad_stroke(KeyWord word, ShiftState locks) {
  if (!is_printable_ascii(char_code(word)) || word == us_key_word(char_code(word)))
    return std::nullopt;
  for (const bool shift : {false, true})
    for (const KeyCode key : kKeypadKeys) {
      const ShiftState state{
          .shift = shift, .caps_lock = locks.caps_lock, .num_lock = locks.num_lock};
      if (bios_key_word(key, state) == word) return LayoutStroke{.key = key, .shift = shift};
    }
  return std::nullopt;
}

}  // namespace layout_keyboard_detail

// The presses that type `word` in the layout's `group` with Caps Lock and Num Lock as `locks`
// has them, so that reading them gives the word again:
// - a word of the keypad (372Ah, the digits with Num Lock) by that keypad key;
// - a character 20h-7Eh or 80h-FEh (its code page 437 glyph) by the presses that give it in the
//   layout, whatever its scan code: the key and levels, or a dead key and the key after it;
// - any other word (F1, Ctrl-Left, Alt-X, a control character: CR is Enter, Ctrl-A is Ctrl and
//   the A key) by the PC key, except that Ctrl or Alt with a letter is the layout's key whose
//   level 1 is that letter, with Ctrl or Alt, as reading takes it.
// None when the layout cannot give the word.
constexpr std::optional<LayoutTyping> layout_typing(const LayoutTable& table, KeyWord word,
                                                    std::size_t group, ShiftState locks) {
  using namespace layout_keyboard_detail;
  if (table.groups.empty()) return std::nullopt;
  const LayoutGroup& in_group = table.groups[group % table.groups.size()];
  const std::uint8_t character = char_code(word);
  if (const std::optional<LayoutStroke> keypad = keypad_stroke(word, locks))
    return one_stroke(*keypad);
  if (is_layout_character(character)) {
    const LayoutTyping& typing = in_group.characters[lock_index(locks)][character];
    if (typing.count == 0) return std::nullopt;
    return typing;
  }
  const std::optional<KeyStroke> stroke = stroke_of(word, locks);
  if (!stroke) return std::nullopt;
  LayoutStroke typed{
      .key = stroke->key, .shift = stroke->shift, .ctrl = stroke->ctrl, .alt = stroke->alt};
  if (stroke->ctrl || stroke->alt)
    if (const std::optional<char> letter = us_letter_of(stroke->key)) {
      const KeyCode layout_key = in_group.letter_keys[static_cast<std::size_t>(*letter - 'a')];
      if (layout_key != 0) typed.key = layout_key;
    }
  return one_stroke(typed);
}

}  // namespace farlim
