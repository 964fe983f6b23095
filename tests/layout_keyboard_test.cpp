// The rules of reading and typing through a layout, on presses and a table written by hand: what
// the host's keymap fills in is tested beside the keymap.
#include "platform/pc/layout_keyboard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/key_script.h"
#include "tests/support/xkb_reader.h"

namespace farlim {
namespace {

using testing::word_hex;

using namespace testing::shift_states;

// A word holds a scan code in its high byte and a character in its low byte. A character that the
// US keyboard has takes the scan code of the US key for it, wherever it was pressed: q + 5 is the
// place of the US Y key, yet 'z' from there gives 2Ch, the US Z key's code, with 7Ah. A character
// the US keyboard lacks keeps the pressed key's own code, as 84h does with 28h.
TEST(LayoutKeyboard, APressGivesTheWordOfItsCharacterOrOfThePcKeyAtItsPlace) {
  struct Case {
    const char* what;
    // In order: the key's place, the shift state, the character the layout made, the key's level 1
    // character, and a flag set for F1, Enter and the keypad. A row may stop early; the fields it
    // leaves out take their defaults.
    LayoutPress press;
    std::optional<KeyWord> word;
  };
  // With Ctrl or Alt the level 1 letter decides, not the character made: 'A' over 'a' with Ctrl
  // and Shift is still 1E01h. Without such a letter the place counts: digit_1 + 5 is the US 6 key,
  // so Ctrl there gives 071Eh and the '-' is ignored.
  const Case cases[] = {
      {"German Z key: 'z', the US Z key's word", {key_code::q + 5, {}, 'z', 'z'}, 0x2C7A},
      {"German Shift and Z key: 'Z'", {key_code::q + 5, kShift, 'Z', 'z'}, 0x2C5A},
      {"German a-umlaut: the character with its key's scan code", {key_code::apostrophe, {}, 0x84},
       0x2884},
      {"German AltGr and Q: '@' as the US Shift-2", {key_code::q, {}, '@', 'q'}, 0x0340},
      {"French unshifted &", {key_code::digit_1, {}, '&'}, 0x0826},
      {"French e-acute", {key_code::digit_1 + 1, {}, 0x82}, 0x0382},
      {"French Shift and 1: '1'", {key_code::digit_1, kShift, '1'}, 0x0231},
      {"Alt and the French A key (the US Q's place): Alt-A", {key_code::q, kAlt, 'a', 'a'}, 0x1E00},
      {"Ctrl and the French A key: Ctrl-A", {key_code::q, kCtrl, 'a', 'a'}, 0x1E01},
      {"Ctrl, Shift and the French A key: Ctrl-A",
       {key_code::q, {.shift = true, .ctrl = true}, 'A', 'a'}, 0x1E01},
      {"Ctrl and a key whose level 1 is no letter: the PC key at its place",
       {key_code::digit_1 + 5, kCtrl, '-'}, 0x071E},
      {"Alt and a Cyrillic letter: the PC key at its place", {key_code::a, kAlt}, 0x1E00},
      {"Alt and a key that gives no word there", {key_code::apostrophe, kAlt, 0x84}, std::nullopt},
      {"F1 whatever the layout", {key_code::f1, {}, {}, {}, true}, 0x3B00},
      {"Shift-F1", {key_code::f1, kShift, {}, {}, true}, 0x5400},
      {"keypad 7 with Num Lock: the BIOS's word, not the character's",
       {key_code::keypad_7, kNum, '7', {}, true}, 0x4737},
      {"keypad 7 without Num Lock", {key_code::keypad_7, {}, {}, {}, true}, 0x4700},
      {"Enter", {key_code::enter, {}, {}, {}, true}, 0x1C0D},
      {"Caps Lock on: the character as the layout made it", {key_code::a, kCaps, 'A', 'a'}, 0x1E41},
      {"a dead key gives none", {key_code::grave, {}, {}, {}}, std::nullopt},
      {"a character that code page 437 lacks (the euro) gives none", {key_code::q + 2, {}, {}, 'e'},
       std::nullopt},
      {"the section sign is the glyph of 15h, which would type back as Ctrl-U: none",
       {key_code::digit_1 + 2, kShift, 0x15}, std::nullopt},
      {"the no-break space FFh: none", {key_code::space, {}, 0xFF}, std::nullopt},
      {"ASCII on the ISO key: the US key's word", {86, {}, '<'}, 0x333C},
      {"the Japanese yen key: its own scan code", {124, {}, 0x9D}, 0x7D9D},
      {"a code page 437 character on a key without a PC scan code: none", {118, {}, 0xF1},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both sides become text, so a press without a word is compared like the others.
    EXPECT_EQ(word_hex(layout_key_word(c.press)), word_hex(c.word));
  }
}

// A layout written by hand: the French keys of a, q and e-acute, and a-circumflex by the dead
// circumflex; with Caps Lock on, a takes Shift.
LayoutTable small_table() {
  LayoutTable table;
  LayoutGroup& group = table.groups.emplace_back();
  const LayoutStroke dead_circumflex{.key = key_code::left_brace};
  // Each entry holds its strokes in typing order, then how many of them count: 1 for a plain key,
  // 2 for a dead key and its base.
  auto& plain = group.characters[lock_index({})];
  plain['a'] = {{LayoutStroke{.key = key_code::q}}, 1};
  plain['q'] = {{LayoutStroke{.key = key_code::a}}, 1};
  plain[0x82] = {{LayoutStroke{.key = key_code::digit_1 + 1}}, 1};
  plain[0x83] = {{dead_circumflex, LayoutStroke{.key = key_code::q}}, 2};
  // The only entry for Caps Lock; the plain table's entries are not repeated for that state.
  group.characters[lock_index(kCaps)]['a'] = {{LayoutStroke{.key = key_code::q, .shift = true}}, 1};
  // Indexed from 'a', for words made with Ctrl or Alt. Letters left unset, such as x, fall back to
  // the PC key.
  group.letter_keys['a' - 'a'] = key_code::q;
  group.letter_keys['q' - 'a'] = key_code::a;
  // No stroke above needs a third level, so no expected text below shows this key.
  table.level3_key = key_code::right_alt;
  return table;
}

// The low byte picks the strokes for a character, so 1E61h and 0061h both give q. With a low byte
// of 0 the scan code decides: 1000h is Alt with the US Q key, and the layout's q lies at the US A
// key, hence "Alt+a".
TEST(LayoutKeyboard, AWordIsTypedByItsCharacterOrByThePcKey) {
  struct Case {
    const char* what;
    KeyWord word;
    // The locks in force while typing. They can change the strokes for the same word: 4737h is kp7
    // with Num Lock on and needs Shift with it off.
    ShiftState locks;
    const char* strokes;
  };
  const Case cases[] = {
      {"a: the layout's key", 0x1E61, {}, "q"},
      {"a with any scan code", 0x0061, {}, "q"},
      {"a with Caps Lock on: the table of that lock state", 0x1E61, kCaps, "Shift+q"},
      {"e-acute, its code page 437 glyph", 0x0382, {}, "2"},
      {"a-circumflex: the dead key, then the key", 0x0083, {}, "#26 then q"},
      {"a character the layout lacks", 0x0081, {}, "none"},
      {"* the layout lacks, though the US keyboard has it", 0x092A, {}, "none"},
      {"Ctrl-A: Ctrl and the key whose level 1 is a", 0x1E01, {}, "Ctrl+q"},
      {"the control character 01h alone: the same", 0x0001, {}, "Ctrl+q"},
      {"Alt-Q: Alt and the layout's q key", 0x1000, {}, "Alt+a"},
      {"Alt-X, a letter no key of the table has: the PC key", 0x2D00, {}, "Alt+x"},
      {"Alt-1: the PC key", 0x7800, {}, "Alt+1"},
      {"CR is Enter", 0x1C0D, {}, "enter"},
      {"CR with scan code 0 is Enter", 0x000D, {}, "enter"},
      {"F1", 0x3B00, {}, "F1"},
      {"Shift-Tab", 0x0F00, {}, "Shift+tab"},
      {"Ctrl-Left", 0x7300, {}, "Ctrl+left"},
      {"keypad *: the keypad key", 0x372A, {}, "kp*"},
      {"keypad 7's digit with Num Lock on", 0x4737, kNum, "kp7"},
      {"keypad 7's digit with Num Lock off takes Shift", 0x4737, {}, "Shift+kp7"},
      {"Up: the grey key", 0x4800, {}, "up"},
      {"a word no key gives", 0x9500, {}, "none"},
  };
  const LayoutTable table = small_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(testing::typing_text(layout_typing(table, c.word, 0, c.locks)), c.strokes);
  }
}

TEST(LayoutKeyboard, ATableWithoutGroupsTypesNothing) {
  EXPECT_FALSE(layout_typing(LayoutTable{}, 0x1E61, 0, {}));
  // F1 needs no character entry, as the test above shows, yet without a group even it is not
  // typed.
  EXPECT_FALSE(layout_typing(LayoutTable{}, 0x3B00, 0, {}));
}

}  // namespace
}  // namespace farlim
