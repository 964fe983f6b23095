#include "platform/pc/pc_keyboard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/key_script.h"

namespace farlim {
namespace {

using testing::word_hex;

using namespace testing::shift_states;

TEST(PcKeyboard, AKeyPressGivesTheWordTheBiosGives) {
  struct Case {
    const char* what;
    KeyCode key;
    ShiftState state;
    std::optional<KeyWord> word;
  };
  const Case cases[] = {
      {"a", key_code::a, {}, 0x1E61},
      {"Shift-a", key_code::a, kShift, 0x1E41},
      {"Ctrl-a", key_code::a, kCtrl, 0x1E01},
      {"Alt-a", key_code::a, kAlt, 0x1E00},
      {"F1", key_code::f1, {}, 0x3B00},
      {"Shift-F1", key_code::f1, kShift, 0x5400},
      {"Ctrl-F1", key_code::f1, kCtrl, 0x5E00},
      {"Alt-F1", key_code::f1, kAlt, 0x6800},
      {"F10 with Alt", key_code::f10, kAlt, 0x7100},
      {"Up", key_code::up, {}, 0x4800},
      {"Shift-Up: the grey key stays a cursor key", key_code::up, kShift, 0x4800},
      {"Ctrl-Left", key_code::left, kCtrl, 0x7300},
      {"Ctrl-PgUp", key_code::page_up, kCtrl, 0x8400},
      {"Alt-1", key_code::digit_1, kAlt, 0x7800},
      {"Alt-=", key_code::equal, kAlt, 0x8300},
      {"Enter", key_code::enter, {}, 0x1C0D},
      {"Ctrl-Enter", key_code::enter, kCtrl, 0x1C0A},
      {"keypad Enter is Enter", key_code::keypad_enter, {}, 0x1C0D},
      {"Esc", key_code::esc, {}, 0x011B},
      {"Tab", key_code::tab, {}, 0x0F09},
      {"Shift-Tab", key_code::tab, kShift, 0x0F00},
      {"Backspace", key_code::backspace, {}, 0x0E08},
      {"Ctrl-Backspace", key_code::backspace, kCtrl, 0x0E7F},
      {"Ctrl-2 is NUL", key_code::digit_1 + 1, kCtrl, 0x0300},
      {"Ctrl-6 is RS", key_code::digit_1 + 5, kCtrl, 0x071E},
      {"Ctrl-[", key_code::left_brace, kCtrl, 0x1A1B},
      {"Shift-' is the quote", key_code::apostrophe, kShift, 0x2822},
      {"blank with Alt", key_code::space, kAlt, 0x3920},
      {"F11 has a word but no slot", key_code::f11, {}, 0x8500},
      {"F12", key_code::f12, {}, 0x8600},
      {"Shift-F12", key_code::f12, kShift, 0x8800},
      {"Alt-F12", key_code::f12, kAlt, 0x8C00},
      {"Caps Lock: a letter in capitals", key_code::a, kCaps, 0x1E41},
      {"Caps Lock and Shift: small again", key_code::a, {.shift = true, .caps_lock = true},
       0x1E61},
      {"Caps Lock leaves digits", key_code::digit_1, kCaps, 0x0231},
      {"Caps Lock leaves Ctrl-letters", key_code::a, {.ctrl = true, .caps_lock = true}, 0x1E01},
      {"keypad 8 without Num Lock is Up", key_code::keypad_8, {}, 0x4800},
      {"keypad 8 with Num Lock is 8", key_code::keypad_8, kNum, 0x4838},
      {"keypad 8 with Num Lock and Shift is Up", key_code::keypad_8,
       {.shift = true, .num_lock = true}, 0x4800},
      {"keypad 5 without Num Lock gives nothing", key_code::keypad_5, {}, std::nullopt},
      {"keypad 5 with Shift is 5", key_code::keypad_5, kShift, 0x4C35},
      {"Ctrl-keypad 7 is Ctrl-Home whatever Num Lock", key_code::keypad_7,
       {.ctrl = true, .num_lock = true}, 0x7700},
      {"Num Lock leaves the grey keys", key_code::home, kNum, 0x4700},
      {"keypad / ", key_code::keypad_slash, {}, 0x352F},
      {"Alt over Ctrl", key_code::a, {.ctrl = true, .alt = true}, 0x1E00},
      {"Ctrl over Shift", key_code::a, {.shift = true, .ctrl = true}, 0x1E01},
      {"Alt with a keypad digit composes a character: no word", key_code::keypad_7, kAlt,
       std::nullopt},
      {"Alt-Esc gives nothing", key_code::esc, kAlt, std::nullopt},
      {"Ctrl-1 gives nothing", key_code::digit_1, kCtrl, std::nullopt},
      {"Ctrl-Up gives nothing", key_code::up, kCtrl, std::nullopt},
      {"Shift itself", key_code::left_shift, {}, std::nullopt},
      {"right Alt itself", key_code::right_alt, {}, std::nullopt},
      {"Caps Lock itself", key_code::caps_lock, {}, std::nullopt},
      {"Num Lock itself", key_code::num_lock, {}, std::nullopt},
      {"the Windows key: the PC has none", key_code::left_meta, {}, std::nullopt},
      {"a key number past the table", 600, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(word_hex(bios_key_word(c.key, c.state)), word_hex(c.word));
  }
}

// Read backwards, the table gives for every word a key gives a press that gives it again, with
// the locks as they are.
TEST(PcKeyboard, EveryWordAKeyGivesIsTypedByAPressThatGivesIt) {
  for (KeyCode key = 0; key < 128; ++key)
    for (unsigned bits = 0; bits < testing::shift_states::kEveryState; ++bits) {
      const ShiftState state = testing::shift_states::state_of_bits(bits);
      const std::optional<KeyWord> word = bios_key_word(key, state);
      if (!word) continue;
      SCOPED_TRACE("key " + std::to_string(key) + " state " + std::to_string(bits));
      const ShiftState locks{.caps_lock = state.caps_lock, .num_lock = state.num_lock};
      const std::optional<KeyStroke> stroke = stroke_of(*word, locks);
      ASSERT_TRUE(stroke.has_value());
      const ShiftState pressed{stroke->shift, stroke->ctrl, stroke->alt, locks.caps_lock,
                               locks.num_lock};
      EXPECT_EQ(word_hex(bios_key_word(stroke->key, pressed)), word_hex(word));
      EXPECT_LE(stroke->shift + stroke->ctrl + stroke->alt, 1);
    }
}

TEST(PcKeyboard, AWordIsTypedWithTheFewestShiftKeysAndTheMainKeysFirst) {
  struct Case {
    const char* what;
    KeyWord word;
    ShiftState locks;
    std::optional<KeyStroke> stroke;
  };
  const Case cases[] = {
      {"a", 0x1E61, {}, KeyStroke{key_code::a}},
      {"A", 0x1E41, {}, KeyStroke{key_code::a, true}},
      {"a with Caps Lock on takes Shift", 0x1E61, kCaps, KeyStroke{key_code::a, true}},
      {"A with Caps Lock on alone", 0x1E41, kCaps, KeyStroke{key_code::a}},
      {"Up: the grey key, not keypad 8", 0x4800, {}, KeyStroke{key_code::up}},
      {"keypad 8's digit with Num Lock on", 0x4838, kNum, KeyStroke{key_code::keypad_8}},
      {"keypad 8's digit with Num Lock off takes Shift", 0x4838, {},
       KeyStroke{key_code::keypad_8, true}},
      {"Enter: the main key", 0x1C0D, {}, KeyStroke{key_code::enter}},
      {"/ : the main key", 0x352F, {}, KeyStroke{key_code::slash}},
      {"* with the keypad's scan code", 0x372A, {}, KeyStroke{key_code::keypad_asterisk}},
      {"Ctrl-F1", 0x5E00, {}, KeyStroke{key_code::f1, false, true}},
      {"Alt-1", 0x7800, {}, KeyStroke{key_code::digit_1, false, false, true}},
      {"Shift-Tab", 0x0F00, {}, KeyStroke{key_code::tab, true}},
      {"Ctrl-Enter", 0x1C0A, {}, KeyStroke{key_code::enter, false, true}},
      {"* with scan code 0: its US key, Shift-8", 0x002A, {},
       KeyStroke{key_code::digit_1 + 7, true}},
      {"a with F1's scan code: the a key", 0x3B61, {}, KeyStroke{key_code::a}},
      {"CR with scan code 0: Enter", 0x000D, {}, KeyStroke{key_code::enter}},
      {"LF with scan code 0: Ctrl-Enter", 0x000A, {}, KeyStroke{key_code::enter, false, true}},
      {"BS with J's scan code: Backspace", 0x2408, {}, KeyStroke{key_code::backspace}},
      {"ESC with scan code 0: Esc", 0x001B, {}, KeyStroke{key_code::esc}},
      {"Ctrl-A with scan code 0", 0x0001, {}, KeyStroke{key_code::a, false, true}},
      {"Ctrl-\\ with scan code 0", 0x001C, {}, KeyStroke{key_code::backslash, false, true}},
      {"F12", 0x8600, {}, KeyStroke{key_code::f12}},
      {"a character of code page 437 has no key", 0x0082, {}, std::nullopt},
      {"nor has FFh", 0x00FF, {}, std::nullopt},
      {"nor DEL with scan code 0", 0x007F, {}, std::nullopt},
      {"Ctrl-Break comes from no key here", 0x0000, {}, std::nullopt},
      {"a scan code that no key has", 0x9500, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<KeyStroke> stroke = stroke_of(c.word, c.locks);
    ASSERT_EQ(stroke.has_value(), c.stroke.has_value());
    if (stroke) {
      EXPECT_EQ(stroke->key, c.stroke->key);
      EXPECT_EQ(stroke->shift, c.stroke->shift);
      EXPECT_EQ(stroke->ctrl, c.stroke->ctrl);
      EXPECT_EQ(stroke->alt, c.stroke->alt);
    }
  }
}

// The strokes' table built per state of the locks gives what the search of the key table gives,
// for every word.
TEST(PcKeyboard, TheTableOfStrokesAnswersAsTheSearchDoes) {
  for (unsigned locks_bits = 0; locks_bits < 4; ++locks_bits) {
    const ShiftState locks{.caps_lock = (locks_bits & 1) != 0, .num_lock = (locks_bits & 2) != 0};
    for (unsigned word = 0; word < 0x10000; ++word) {
      const std::optional<KeyStroke> searched =
          pc_keyboard_detail::searched_stroke(static_cast<KeyWord>(word), locks);
      const std::optional<KeyStroke> tabled = stroke_of(static_cast<KeyWord>(word), locks);
      if (searched != tabled)
        FAIL() << "word " << word_hex(static_cast<KeyWord>(word)) << " locks " << locks_bits;
    }
  }
  static_assert(stroke_of(0x1E41, {}) == KeyStroke{key_code::a, true});
}

}  // namespace
}  // namespace farlim
