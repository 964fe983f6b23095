#include "platform/x11/x11_keysyms.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <X11/keysym.h>

#include <string>

#include "platform/keymap/keymap.h"

namespace farlim::x11 {
namespace {

// A keysym of a key without a character names its PC key wherever the map puts it; a
// character's keysym names none (such a key is the one at its place), nor does a key the PC
// lacks.
TEST(X11Keysyms, FunctionKeysymsNameThePcKeys) {
  struct Case {
    Keysym keysym;
    std::optional<KeyCode> key;
  };
  const Case cases[] = {
      {XK_Return, KEY_ENTER},      {XK_Escape, KEY_ESC},      {XK_F1, KEY_F1},
      {XK_F12, KEY_F12},           {XK_KP_Home, KEY_KP7},     {XK_KP_7, KEY_KP7},
      {XK_KP_Prior, KEY_KP9},      {XK_KP_Enter, KEY_KPENTER}, {XK_Up, KEY_UP},
      {XK_Next, KEY_PAGEDOWN},     {XK_Shift_R, KEY_RIGHTSHIFT}, {XK_Alt_L, KEY_LEFTALT},
      {XK_Meta_L, KEY_LEFTALT},    {XK_ISO_Left_Tab, KEY_TAB}, {XK_Caps_Lock, KEY_CAPSLOCK},
      {XK_a, std::nullopt},        {XK_1, std::nullopt},      {XK_ampersand, std::nullopt},
      {XK_space, std::nullopt},    {XK_Super_L, std::nullopt}, {XK_ISO_Level3_Shift, std::nullopt},
      {XK_dead_circumflex, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.keysym));
    EXPECT_EQ(key_of_keysym(c.keysym), c.key);
  }
  EXPECT_TRUE(keymap::is_function_keysym(XK_Super_L));
  EXPECT_TRUE(keymap::is_function_keysym(XK_ISO_Left_Tab));
  EXPECT_FALSE(keymap::is_function_keysym(XK_ISO_Level3_Shift));
  EXPECT_FALSE(keymap::is_function_keysym(XK_adiaeresis));
}

TEST(X11Keysyms, CharactersHaveLatin1OrUnicodeKeysyms) {
  EXPECT_EQ(keysym_of_character(U'a'), Keysym{XK_a});
  EXPECT_EQ(keysym_of_character(U'é'), Keysym{XK_eacute});
  EXPECT_EQ(keysym_of_character(U'½'), Keysym{XK_onehalf});
  EXPECT_EQ(keysym_of_character(U'▒'), Keysym{0x01002592});
}

}  // namespace
}  // namespace farlim::x11
