#include "platform/x11/x11_keysyms.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <X11/keysym.h>

#include <string>

namespace farlim::x11 {
namespace {

// A level-1 keysym names its PC key, and the key names it back.
TEST(X11Keysyms, LevelOneKeysymsNameThePcKeys) {
  struct Case {
    Keysym keysym;
    KeyCode key;
  };
  const Case cases[] = {
      {XK_a, KEY_A},           {XK_z, KEY_Z},         {XK_1, KEY_1},
      {XK_grave, KEY_GRAVE},   {XK_Return, KEY_ENTER}, {XK_Escape, KEY_ESC},
      {XK_F1, KEY_F1},         {XK_F12, KEY_F12},     {XK_KP_Home, KEY_KP7},
      {XK_KP_Prior, KEY_KP9},
      {XK_KP_Enter, KEY_KPENTER}, {XK_Up, KEY_UP},    {XK_Next, KEY_PAGEDOWN},
      {XK_Shift_R, KEY_RIGHTSHIFT}, {XK_Alt_L, KEY_LEFTALT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.keysym));
    EXPECT_EQ(key_of_keysym(c.keysym), c.key);
    EXPECT_EQ(keysym_of_key(c.key), c.keysym);
  }
  // Upper levels and keys the PC lacks name no key.
  EXPECT_EQ(key_of_keysym(XK_A), std::nullopt);
  EXPECT_EQ(key_of_keysym(XK_KP_7), std::nullopt);
  EXPECT_EQ(key_of_keysym(XK_Super_L), std::nullopt);
  EXPECT_EQ(keysym_of_key(KEY_MUTE), std::nullopt);
}

TEST(X11Keysyms, CharactersHaveLatin1OrUnicodeKeysyms) {
  EXPECT_EQ(keysym_of_character(U'a'), Keysym{XK_a});
  EXPECT_EQ(keysym_of_character(U'é'), Keysym{XK_eacute});
  EXPECT_EQ(keysym_of_character(U'½'), Keysym{XK_onehalf});
  EXPECT_EQ(keysym_of_character(U'▒'), Keysym{0x01002592});
  EXPECT_EQ(keysym_twin(XK_eacute), Keysym{0x010000E9});
  EXPECT_EQ(keysym_twin(0x010000E9), Keysym{XK_eacute});
  EXPECT_EQ(keysym_twin(0x01002592), std::nullopt);
}

}  // namespace
}  // namespace farlim::x11
