// farlim x11 under the display's keyboard layout, as setxkbmap sets it: each press read as the
// layout gives it (a character a US key gives as that key's word, a national character with its
// key's scan code, Ctrl and Alt with the letter or the key at its place), the grabs following
// the map, a recording taking the same words, and a definition typed at the levels that give
// its characters.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <X11/X.h>

#include <string>
#include <vector>

#include "engine/engine_block.h"
#include "tests/support/farlim_x11_fixture.h"
#include "tests/support/key_files.h"

namespace farlim {
namespace {

using testing::FarlimX11Test;
using testing::kDeadline;
using testing::eventually;

// The X key code of the key at a PC key's place: the input subsystem's number plus 8, as Xvfb
// has its keys.
constexpr int at(int key) { return key + 8; }
constexpr int kShift = at(KEY_LEFTSHIFT), kAlt = at(KEY_LEFTALT), kAltGr = at(KEY_RIGHTALT);

// The modifiers that held keys give: AltGr is the level-3 modifier, Mod5 in these layouts.
unsigned modifiers_of(const std::vector<int>& held) {
  unsigned mask = 0;
  for (const int code : held)
    mask |= code == kShift ? ShiftMask : code == kAlt ? Mod1Mask : code == kAltGr ? Mod5Mask : 0;
  return mask;
}

// A character key's slot is its character's, whatever the scan code.
constexpr const char* kLayoutDefinitions =
    "<2884> = \"ae\"\n"
    "\"z\" = \"zed\"\n"
    "\"&\" = \"amp\"\n"
    "\"@\" = \"at\"\n"
    "<2C00> = \"altz\"\n"
    "<1E00> = \"alta\"\n"
    "<7800> = \"alt1\"\n";

TEST_F(FarlimX11Test, ReadsEachPressThroughTheDisplaysLayout) {
  if (!testing::on_path("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed";
  load(kLayoutDefinitions, "/m");
  terminal();
  const auto engine = start_engine();
  struct Case {
    const char* layout;
    const char* what;
    std::vector<int> held;  // the modifier keys held around the key
    int code;
    bool replaced;
    std::string expected;  // what reaches the terminal
    int group = 0;         // the group locked, in a layout of two
  };
  // The first case of each layout is replaced: once its grab is laid, the engine has read the
  // new map.
  const Case cases[] = {
      {"de", "a-umlaut: 84h with its key's scan code, 2884h", {}, at(KEY_APOSTROPHE), true, "ae"},
      {"de", "Shift and a-umlaut: 288Eh, undefined", {kShift}, at(KEY_APOSTROPHE), false, "Ä"},
      {"de", "the key labelled Z: 'z' as on the US Z key, 2C7Ah", {}, at(KEY_Y), true, "zed"},
      {"de", "the key labelled Y", {}, at(KEY_Z), false, "y"},
      {"de", "Alt and the key labelled Z: Alt-Z, 2C00h", {kAlt}, at(KEY_Y), true, "altz"},
      {"de", "AltGr and Q: '@', 0340h", {kAltGr}, at(KEY_Q), true, "at"},
      {"fr", "the key labelled & unshifted: '&', 0826h", {}, at(KEY_1), true, "amp"},
      {"fr", "Shift and that key: '1'", {kShift}, at(KEY_1), false, "1"},
      {"fr", "Alt and the key labelled A: Alt-A, 1E00h", {kAlt}, at(KEY_Q), true, "alta"},
      {"fr", "Alt and the key labelled &: the PC key at its place, Alt-1 7800h", {kAlt},
       at(KEY_1), true, "alt1"},
      {"us", "Shift and 7: '&'", {kShift}, at(KEY_7), true, "amp"},
      {"us", "the key 1", {}, at(KEY_1), false, "1"},
      {"us", "the key of a-umlaut on de", {}, at(KEY_APOSTROPHE), false, "'"},
      {"us", "the key labelled Z", {}, at(KEY_Z), true, "zed"},
      // A grab is laid for a word of either group; the press gives the word of its own.
      {"us,de", "the second group's a-umlaut", {}, at(KEY_APOSTROPHE), true, "ae", 1},
      {"us,de", "the first group's apostrophe on its key", {}, at(KEY_APOSTROPHE), false, "'"},
  };
  std::string layout = "us";
  int group = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + ": " + c.what);
    if (c.layout != layout) {
      set_layout(c.layout);
      layout = c.layout;
    }
    if (c.group != group) {
      probe_.lock_group(c.group);
      group = c.group;
    }
    if (c.replaced) {
      ASSERT_TRUE(eventually(
          [&] { return probe_.engine_grabs_code(c.code, modifiers_of(c.held)); }, kDeadline));
    }
    expect_reaching(
        [&] {
          for (const int held : c.held) keyboard().press_code(held);
          keyboard().press_code(c.code);
          keyboard().release_code(c.code);
          for (auto held = c.held.rbegin(); held != c.held.rend(); ++held)
            keyboard().release_code(*held);
        },
        c.expected);
  }
  EXPECT_TRUE(engine->running()) << engine->err_so_far();
}

// What reaches an application goes into a recording as the layout read it.
TEST_F(FarlimX11Test, RecordsTheKeysAsTheLayoutReadsThem) {
  if (!testing::on_path("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed";
  set_layout("de");
  terminal();
  const auto engine = start_engine();
  expect_reaching(
      [&] {
        keyboard().tap({XK_F12, XK_F6});
        for (const int code : {at(KEY_APOSTROPHE), at(KEY_Y)}) {
          keyboard().press_code(code);
          keyboard().release_code(code);
        }
        keyboard().press_code(kAltGr);
        keyboard().press_code(at(KEY_Q));
        keyboard().release_code(at(KEY_Q));
        keyboard().release_code(kAltGr);
        keyboard().tap({XK_F12});
      },
      "äz@");
  ASSERT_TRUE(grab_comes(XK_F6));
  MachineImage image = machine_.image();
  EXPECT_EQ(testing::definition_of(machine_.block(image), 0x4000),
            (testing::Definition{0x2884, 0x2C7A, 0x0340}));
}

// A definition's characters are typed at the levels of the layout that give them (AltGr for '@'
// and '{' on de), the keyboard map left as it is, and Ctrl with a letter on the key labelled
// with it; a character the map gives only behind a dead key is typed through a spare key code.
TEST_F(FarlimX11Test, TypesEachCharacterAtItsLevelInTheLayout) {
  if (!testing::on_path("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed";
  load("F5 = \"@{z\" ^Z\nF6 = \"^\"\n", "/m");
  set_layout("de");
  terminal();
  const auto engine = start_engine();
  struct Case {
    KeySym key;
    std::string expected;
    bool spare;  // the map changed for it
  };
  const Case cases[] = {{XK_F5, "@{z\x1a", false}, {XK_F6, "^", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    probe_.map_changes();
    expect_reaching([&] { keyboard().tap({c.key}); }, c.expected);
    EXPECT_EQ(probe_.map_changes() > 0, c.spare);
  }
}

}  // namespace
}  // namespace farlim
