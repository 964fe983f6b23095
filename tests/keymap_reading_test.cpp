// Key presses read through the user's layout as xkbcommon compiles it: a stream of key events
// through the keymap's state, and the key word of the last press.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/keymap/keymap.h"
#include "platform/pc/layout_keyboard.h"
#include "platform/pc/pc_keyboard.h"
#include "tests/support/key_script.h"
#include "tests/support/xkb_reader.h"

namespace farlim::keymap {
namespace {

using testing::compiled_keymap;

using testing::word_hex;

// Every event of the script through a fresh state; what its last press gave.
LayoutPress last_press(const Keymap& keymap, std::string_view script) {
  KeymapState state(keymap);
  LayoutPress last;
  for (const testing::ScriptStep& step : testing::parse_script(script)) {
    const KeyEvent& event = *step.event;
    const std::int32_t value = event.action == KeyEvent::Action::press    ? 1
                               : event.action == KeyEvent::Action::repeat ? 2
                                                                          : 0;
    const LayoutPress press = state.feed(event.key, value);
    if (value != 0) last = press;
  }
  return last;
}

TEST(KeymapReading, APressGivesTheWordOfItsCharacterInTheLayout) {
  struct Case {
    const char* what;
    const char* layout;
    const char* script;
    std::optional<KeyWord> word;
  };
  const Case cases[] = {
      {"the key labelled Z: 'z' as typed on the US Z key", "de", "y", 0x2C7A},
      {"Shift and the key labelled Z", "de", "shift+ y shift-", 0x2C5A},
      {"the key labelled Y", "de", "z", 0x1579},
      {"a-umlaut: 84h with its key's scan code", "de", "#40", 0x2884},
      {"Shift and a-umlaut", "de", "shift+ #40", 0x288E},
      {"sharp s", "de", "-", 0x0CE1},
      {"AltGr and Q: '@'", "de", "ralt+ q", 0x0340},
      {"AltGr and 7: '{'", "de", "ralt+ 7", 0x1A7B},
      {"AltGr and sharp s: '\\'", "de", "ralt+ -", 0x2B5C},
      {"AltGr and A: ae, AltGr being no Alt", "de", "ralt+ a", 0x1E91},
      {"AltGr and F1 is F1", "de", "ralt+ F1", 0x3B00},
      {"the dead circumflex gives none", "de", "#41", std::nullopt},
      {"the euro on AltGr and E: not in code page 437", "de", "ralt+ e", std::nullopt},
      {"Caps Lock: capitals", "de", "caps y", 0x2C5A},
      {"Caps Lock: the capital a-umlaut", "de", "caps #40", 0x288E},
      {"Ctrl and the key labelled Z: Ctrl-Z", "de", "ctrl+ y", 0x2C1A},
      {"Alt and the key labelled Z: Alt-Z", "de", "alt+ y", 0x2C00},
      {"Ctrl and u-umlaut: the PC key at its place", "de", "ctrl+ #26", 0x1A1B},
      {"Alt and 1", "de", "alt+ 1", 0x7800},
      {"keypad 7 with Num Lock on", "de", "num kp7", 0x4737},
      {"keypad 7 with Num Lock off", "de", "kp7", 0x4700},
      {"no dead keys: the circumflex itself", "de(nodeadkeys)", "#41", 0x075E},
      {"the unshifted key labelled &", "fr", "1", 0x0826},
      {"Shift and the & key: '1'", "fr", "shift+ 1", 0x0231},
      {"e-acute: 82h with its key's scan code", "fr", "2", 0x0382},
      {"Alt and the key labelled A: Alt-A", "fr", "alt+ q", 0x1E00},
      {"Ctrl and the key labelled Q: Ctrl-Q", "fr", "ctrl+ a", 0x1011},
      {"Alt and the & key: the PC key at its place, Alt-1", "fr", "alt+ 1", 0x7800},
      {"Swiss French: e-acute on the US ; key", "ch(fr)", ";", 0x2782},
      {"pound on Shift and 3", "gb", "shift+ 3", 0x049C},
      {"the dead acute gives none", "us(intl)", "#40", std::nullopt},
      {"AltGr and E: e-acute", "us(intl)", "ralt+ e", 0x1282},
      {"the Dvorak Q key: the apostrophe", "us(dvorak)", "q", 0x2827},
      {"Ctrl and the Dvorak J key, whose level 1 is h: Ctrl-H", "us(dvorak)", "ctrl+ j", 0x2308},
      {"a Cyrillic letter gives none", "ru", "a", std::nullopt},
      {"Ctrl and a Cyrillic letter: the PC key at its place", "ru", "ctrl+ a", 0x1E01},
      {"digits", "ru", "1", 0x0231},
      {"the group switched by the keymap's own keys", "us,ru:grp:alt_shift_toggle",
       "alt+ shift alt- a", std::nullopt},
      {"and switched back", "us,ru:grp:alt_shift_toggle", "alt+ shift alt- alt+ shift alt- a",
       0x1E61},
      {"right Alt is Alt on the US layout", "us", "ralt+ a", 0x1E00},
      {"AltGr latched by the ISO key with AltGr held: '@'", "de:lv3:lsgt_switch_latch",
       "ralt+ #86 ralt- q", 0x0340},
      {"the latch acts on one key only", "de:lv3:lsgt_switch_latch", "ralt+ #86 ralt- q q",
       0x1071},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + ": " + c.what);
    EXPECT_EQ(word_hex(layout_key_word(last_press(compiled_keymap(c.layout), c.script))), word_hex(c.word));
  }
}

// Under us the reading is the PC keyboard's table itself: every key it has, in every state of
// the shift keys and locks, all in one stream (so that what the state keeps of each state is
// kept and let go as the stream goes through more states than it keeps).
TEST(KeymapReading, UnderUsEveryKeyInEveryStateIsThePcKeyboardsWord) {
  KeymapState keys(compiled_keymap("us"));
  const auto tap = [&keys](KeyCode key) {
    keys.feed(key, 1);
    keys.feed(key, 0);
  };
  for (int pass = 0; pass < 2; ++pass)
    for (unsigned bits = 0; bits < testing::shift_states::kEveryState; ++bits) {
      const ShiftState state = testing::shift_states::state_of_bits(bits);
      if (keys.shift_state().caps_lock != state.caps_lock) tap(key_code::caps_lock);
      if (keys.shift_state().num_lock != state.num_lock) tap(key_code::num_lock);
      if (state.shift) keys.feed(key_code::left_shift, 1);
      if (state.ctrl) keys.feed(key_code::left_ctrl, 1);
      if (state.alt) keys.feed(key_code::left_alt, 1);
      ASSERT_EQ(keys.shift_state(), state) << bits;
      for (KeyCode key = 0; key < 128; ++key) {
        if (!bios_key_word(key, state) && !bios_key_word(key, {}) &&
            !bios_key_word(key, {.shift = true}))
          continue;  // the shift and lock keys, and keys the PC lacks
        SCOPED_TRACE("key " + std::to_string(key) + " state " + std::to_string(bits));
        const LayoutPress press = keys.feed(key, 1);
        keys.feed(key, 0);
        EXPECT_EQ(press, keys.press_of(key));
        EXPECT_EQ(press.state, state);
        EXPECT_EQ(word_hex(layout_key_word(press)), word_hex(bios_key_word(key, state)));
      }
      if (state.shift) keys.feed(key_code::left_shift, 0);
      if (state.ctrl) keys.feed(key_code::left_ctrl, 0);
      if (state.alt) keys.feed(key_code::left_alt, 0);
    }
}

TEST(KeymapReading, TheStateFollowsTheStreamAndAPressIsReadBeforeItActs) {
  const Keymap& keymap = compiled_keymap("us,ru:grp:alt_shift_toggle");
  KeymapState keys(keymap);
  EXPECT_EQ(keys.shift_state(), ShiftState{});
  EXPECT_EQ(keys.group(), 0u);
  // Caps Lock's own press is read in the state before it; the lock is on after it.
  EXPECT_FALSE(keys.feed(key_code::caps_lock, 1).state.caps_lock);
  keys.feed(key_code::caps_lock, 0);
  EXPECT_EQ(keys.shift_state(), ShiftState{.caps_lock = true});
  keys.feed(key_code::left_shift, 1);
  EXPECT_TRUE(keys.down(key_code::left_shift));
  EXPECT_EQ(keys.shift_state(), (ShiftState{.shift = true, .caps_lock = true}));
  // A repeat and a second press of a key already down leave it held once: one release ends it.
  keys.feed(key_code::left_shift, 2);
  keys.feed(key_code::left_shift, 1);
  keys.feed(key_code::left_shift, 0);
  EXPECT_EQ(keys.shift_state(), ShiftState{.caps_lock = true});
  // A release of a key never pressed changes nothing.
  keys.feed(key_code::left_ctrl, 0);
  EXPECT_EQ(keys.shift_state(), ShiftState{.caps_lock = true});
  keys.feed(key_code::left_alt, 1);
  keys.feed(key_code::left_shift, 1);
  keys.feed(key_code::left_shift, 0);
  keys.feed(key_code::left_alt, 0);
  EXPECT_EQ(keys.group(), 1u);
  const LayoutPress a = keys.press_of(key_code::a);
  EXPECT_FALSE(a.letter) << "a Cyrillic letter at level 1";
  EXPECT_FALSE(a.character) << "code page 437 has no Cyrillic";
}

TEST(KeymapReading, AKeysymsCharacter) {
  EXPECT_EQ(character_of_keysym(0x61), U'a');
  EXPECT_EQ(character_of_keysym(0xE4), U'ä');
  EXPECT_EQ(character_of_keysym(0x20AC), U'€');      // EuroSign
  EXPECT_EQ(character_of_keysym(0x10020AC), U'€');   // the Unicode keysym of the euro
  EXPECT_EQ(character_of_keysym(0xFFBE), std::nullopt);  // F1
  EXPECT_EQ(character_of_keysym(0xFE52), std::nullopt);  // dead_circumflex
}

}  // namespace
}  // namespace farlim::keymap
