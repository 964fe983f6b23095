// farlim x11 typing a definition while the user goes on: keys pressed on the server's own
// keyboard (a device of its own beside the XTest device the engine types on), a modifier held
// and let go, a defined key held until it repeats, another pressed during a slow typing.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <string>

#include "platform/pc/cp437.h"
#include "tests/support/farlim_x11_fixture.h"
#include "tests/support/key_script.h"

namespace farlim {
namespace {

using testing::FarlimX11Test;
using testing::kDeadline;
using testing::eventually;

// Ctrl held on the user's keyboard over Ctrl-F1: the definition comes without it, Ctrl is down
// again for the next key, and once the user lets go of it there, the engine's own Ctrl (pressed
// again on XTest) goes too, so that a later definition's Ctrl steps are not lost.
TEST_F(FarlimX11Test, AModifierPressedAgainGoesWhenTheUserLetsGoOnAnotherDevice) {
  load("F4 = ^C \"q\"\n", "/m");
  terminal();
  const auto engine = start_engine();
  ASSERT_TRUE(grab_comes(XK_F4));
  keyboard().press(XK_Control_L);
  expect_reaching([&] { keyboard().tap({XK_F1}); }, "abc");
  // Pressed again on XTest once the typing's events have come back.
  ASSERT_TRUE(eventually([&] { return probe_.xtest_holds(XK_Control_L); }, kDeadline));
  expect_reaching([&] { keyboard().tap({XK_b}); }, "\x02");
  keyboard().release(XK_Control_L);
  EXPECT_TRUE(eventually([&] { return !probe_.xtest_holds(XK_Control_L); }, kDeadline));
  expect_reaching([&] { keyboard().tap({XK_F4}); }, "\x03q");
}

// A definition with more characters that the map lacks than there are spare key codes (the
// box-drawing glyphs, which have no case: each needs a code of its own): each character is typed
// as itself, a spare bound anew only once the key typed on it has gone.
TEST_F(FarlimX11Test, MoreMissingCharactersThanSpareCodesAreEachTypedAsThemselves) {
  constexpr int kFirst = 0xB0, kLast = 0xDF;
  const int characters = probe_.codes_without_symbols() + 8;
  if (kFirst + characters > kLast + 1) GTEST_SKIP() << "the display has too many spare key codes";
  std::string definition = "F9 =";
  std::string expected;
  for (int code = kFirst; code < kFirst + characters; ++code) {
    definition += " <" + testing::word_hex(static_cast<KeyWord>(code)) + ">";
    append_utf8(expected, cp437_to_unicode(static_cast<std::uint8_t>(code)));
  }
  load(definition + "\n", "/m");
  terminal();
  const auto engine = start_engine();
  expect_reaching([&] { keyboard().tap({XK_F9}); }, expected);
}

// A letter typed on a spare key code comes as itself with Caps Lock on or off: the lock is
// worked around there as on the keys of the map.
TEST_F(FarlimX11Test, ALetterOnASpareCodeIsItselfWithCapsLockOnOrOff) {
  load("F8 = é É ½ µ ß ÿ\n", "/m");
  terminal();
  const auto engine = start_engine();
  ASSERT_TRUE(grab_comes(XK_F8));
  for (const bool caps_lock : {false, true}) {
    SCOPED_TRACE(caps_lock);
    probe_.lock_modifiers(LockMask, caps_lock);
    expect_reaching([&] { keyboard().tap({XK_F8}); }, "éÉ½µßÿ");
  }
  probe_.lock_modifiers(LockMask, false);
}

// F7 pressed while F5's definition is typed a key at a time: F5's own F5 is not looked up
// again, and F7's definition follows F5's, whole.
TEST_F(FarlimX11Test, ADefinedKeyPressedDuringASlowTypingFollowsItWhole) {
  load("F5 = \"xyz\" F5\n", "/m");
  terminal();
  const auto engine = start_engine({"--key-delay=100"});
  ASSERT_TRUE(grab_comes(XK_F5));
  const std::string before = terminal().output();
  keyboard().tap({XK_F5});
  ASSERT_TRUE(eventually([&] { return !reached_since(before).empty(); }, kDeadline));
  keyboard().tap({XK_F7});
  const std::string expected = "xyz\x1b[15~seven";
  eventually([&] { return reached_since(before).size() >= expected.size(); }, kDeadline);
  EXPECT_EQ(reached_since(before), expected) << engine->err_so_far();
}

// A defined key held on the user's keyboard repeats as the server repeats a key, each repeat
// replaced again, though the engine's typing stops the server's own repeat; another defined key
// pressed after its release follows whatever typing is under way.
TEST_F(FarlimX11Test, AHeldDefinedKeyRepeatsEachRepeatReplaced) {
  terminal();
  const auto engine = start_engine();
  const std::string before = terminal().output();
  keyboard().press(XK_F1);
  EXPECT_TRUE(eventually([&] { return reached_since(before).size() >= 3 * 4; }, kDeadline));
  keyboard().release(XK_F1);
  keyboard().tap({XK_F7});
  ASSERT_TRUE(eventually(
      [&] {
        const std::string reached = reached_since(before);
        return reached.size() >= 5 && reached.substr(reached.size() - 5) == "seven";
      },
      kDeadline));
  std::string copies = reached_since(before);
  copies.resize(copies.size() - 5);
  std::string expected;
  while (expected.size() < copies.size()) expected += "abc\r";
  EXPECT_EQ(copies, expected) << engine->err_so_far();
}

struct OwnKeysCase {
  const char* what;
  std::vector<std::string> keys;
  std::string expected;
};

// The keys a definition types are its own: never looked up again, and grabbed again after.
TEST_F(FarlimX11Test, ADefinitionsOwnKeysAreTypedAndGrabbedAgainAfter) {
  load("PGUP = <00FE> \"9\"\n", "/m");
  terminal();
  const auto engine = start_engine();
  const OwnKeysCase cases[] = {
      {"a key in its own definition", {"key", "F2"}, "\x1bOQx"},
      {"and again: its grab was laid again", {"key", "F2"}, "\x1bOQx"},
      // Keypad 9 is the PC's keypad 9, whose word PgUp's is; FEh is a character, typed.
      {"keypad 9, and FEh", {"key", "KP_Prior"}, "\u25A09"},
  };
  for (const OwnKeysCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(grab_comes(XK_F2));
    expect_typed(c.keys, c.expected);
  }
}

// Where Scroll Lock is a modifier (Mod3 here), a defined key with it on is replaced still.
TEST_F(FarlimX11Test, ScrollLockOnLeavesTheDefinedKeysReplaced) {
  terminal();
  const auto engine = start_engine();
  probe_.add_modifier(XK_Scroll_Lock, Mod3MapIndex);
  ASSERT_TRUE(eventually([&] { return probe_.engine_grabs(XK_F1, Mod3Mask); }, kDeadline));
  probe_.lock_modifiers(Mod3Mask, true);
  expect_reaching([&] { keyboard().tap({XK_F1}); }, "abc\r");
  probe_.lock_modifiers(Mod3Mask, false);
}

}  // namespace
}  // namespace farlim
