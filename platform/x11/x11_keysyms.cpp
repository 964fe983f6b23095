#include "platform/x11/x11_keysyms.h"

#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include "platform/keymap/keymap.h"

namespace farlim::x11 {
namespace {

struct KeysymKey {
  Keysym keysym;
  KeyCode key;
};

// The keys without a character, by their keysyms: the keypad by its cursor symbols (level 1)
// and its digits (level 1 in a few layouts of their own; Num Lock gives them at level 2).
constexpr KeysymKey kKeys[] = {
    {XK_Escape, KEY_ESC}, {XK_BackSpace, KEY_BACKSPACE}, {XK_Tab, KEY_TAB},
    {XK_ISO_Left_Tab, KEY_TAB}, {XK_Return, KEY_ENTER}, {XK_Control_L, KEY_LEFTCTRL},
    {XK_Shift_L, KEY_LEFTSHIFT}, {XK_Shift_R, KEY_RIGHTSHIFT}, {XK_Alt_L, KEY_LEFTALT},
    {XK_Caps_Lock, KEY_CAPSLOCK}, {XK_F1, KEY_F1}, {XK_F2, KEY_F2}, {XK_F3, KEY_F3},
    {XK_F4, KEY_F4}, {XK_F5, KEY_F5}, {XK_F6, KEY_F6}, {XK_F7, KEY_F7}, {XK_F8, KEY_F8},
    {XK_F9, KEY_F9}, {XK_F10, KEY_F10}, {XK_F11, KEY_F11}, {XK_F12, KEY_F12},
    {XK_Num_Lock, KEY_NUMLOCK}, {XK_Scroll_Lock, KEY_SCROLLLOCK},
    {XK_KP_Multiply, KEY_KPASTERISK}, {XK_KP_Home, KEY_KP7}, {XK_KP_Up, KEY_KP8},
    {XK_KP_Prior, KEY_KP9}, {XK_KP_Subtract, KEY_KPMINUS}, {XK_KP_Left, KEY_KP4},
    {XK_KP_Begin, KEY_KP5}, {XK_KP_Right, KEY_KP6}, {XK_KP_Add, KEY_KPPLUS},
    {XK_KP_End, KEY_KP1}, {XK_KP_Down, KEY_KP2}, {XK_KP_Next, KEY_KP3},
    {XK_KP_Insert, KEY_KP0}, {XK_KP_Delete, KEY_KPDOT}, {XK_KP_7, KEY_KP7}, {XK_KP_8, KEY_KP8},
    {XK_KP_9, KEY_KP9}, {XK_KP_4, KEY_KP4}, {XK_KP_5, KEY_KP5}, {XK_KP_6, KEY_KP6},
    {XK_KP_1, KEY_KP1}, {XK_KP_2, KEY_KP2}, {XK_KP_3, KEY_KP3}, {XK_KP_0, KEY_KP0},
    {XK_KP_Enter, KEY_KPENTER}, {XK_Control_R, KEY_RIGHTCTRL}, {XK_KP_Divide, KEY_KPSLASH},
    {XK_Alt_R, KEY_RIGHTALT}, {XK_Home, KEY_HOME}, {XK_Up, KEY_UP}, {XK_Prior, KEY_PAGEUP},
    {XK_Left, KEY_LEFT}, {XK_Right, KEY_RIGHT}, {XK_End, KEY_END}, {XK_Down, KEY_DOWN},
    {XK_Next, KEY_PAGEDOWN}, {XK_Insert, KEY_INSERT}, {XK_Delete, KEY_DELETE},
    // A left or right Alt that a layout names Meta is still the PC's Alt key.
    {XK_Meta_L, KEY_LEFTALT}, {XK_Meta_R, KEY_RIGHTALT},
};

constexpr Keysym kUnicodeKeysyms = 0x01000000;

constexpr bool is_latin1(char32_t character) {
  return (character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF);
}

}  // namespace

std::optional<KeyCode> key_of_keysym(Keysym keysym) {
  if (!keymap::is_function_keysym(static_cast<std::uint32_t>(keysym))) return std::nullopt;
  for (const KeysymKey& entry : kKeys)
    if (entry.keysym == keysym) return entry.key;
  return std::nullopt;
}

Keysym keysym_of_character(char32_t character) {
  if (is_latin1(character)) return character;
  return kUnicodeKeysyms | character;
}

}  // namespace farlim::x11
