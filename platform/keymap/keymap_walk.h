// What the keymap's parts share of xkbcommon, private to this folder: key numbers, the modifiers
// the engine looks at, the symbols it reads, and the walk that makes the typing table.
#pragma once

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <bitset>
#include <cstdint>
#include <optional>

#include "platform/pc/layout_keyboard.h"

namespace farlim::keymap {

// xkbcommon numbers keys as X does: the input subsystem's number plus 8.
inline constexpr xkb_keycode_t kEvdevOffset = 8;

// A locale whose compose table has the usual dead keys.
inline constexpr const char* kFallbackComposeLocale = "en_US.UTF-8";

// The real modifiers the engine reads: Alt is Mod1 (AltGr is level 3, another one), Num Lock
// Mod2, as xkbcommon names them.
struct ModIndices {
  xkb_mod_index_t shift, caps, ctrl, alt, num;
};
inline ModIndices mod_indices(xkb_keymap* keymap) {
  return {xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT),
          xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CAPS),
          xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL),
          xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_ALT),
          xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_NUM)};
}

inline bool is_dead_keysym(xkb_keysym_t keysym) {
  return keysym >= XKB_KEY_dead_grave && keysym <= XKB_KEY_dead_longsolidusoverlay;
}

// The letter a-z that the key carries at level 1 of `group`, or none.
inline std::optional<char> level1_letter(xkb_keymap* keymap, xkb_keycode_t code,
                                         xkb_layout_index_t group) {
  const xkb_keysym_t* keysyms = nullptr;
  if (group == XKB_LAYOUT_INVALID ||
      xkb_keymap_key_get_syms_by_level(keymap, code, group, 0, &keysyms) != 1)
    return std::nullopt;
  const std::uint32_t character = xkb_keysym_to_utf32(keysyms[0]);
  if (character < 'a' || character > 'z') return std::nullopt;
  return static_cast<char>(character);
}

// The one character a finished compose sequence gives, or 0 (none, or a string of several).
inline std::uint32_t composed_character(xkb_compose_state* composing) {
  char text[16];
  const int size = xkb_compose_state_get_utf8(composing, text, sizeof text);
  if (size <= 0 || size >= static_cast<int>(sizeof text)) {
    return xkb_keysym_to_utf32(xkb_compose_state_get_one_sym(composing));
  }
  const auto byte = [&text](int at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[at]));
  };
  const std::uint32_t first = byte(0);
  const int length = first < 0x80    ? 1
                     : first >= 0xF0 ? 4
                     : first >= 0xE0 ? 3
                     : first >= 0xC0 ? 2
                                     : 0;
  if (length != size) return 0;
  if (length == 1) return first;
  std::uint32_t character = first & (0x7Fu >> length);
  for (int at = 1; at < length; ++at) character = character << 6 | (byte(at) & 0x3F);
  return character;
}

// The keys whose press or release can change the state (the shift, lock and group keys, in
// some group at some level): only these, and any key while a latch waits, need go through an
// xkb_state; every other key leaves it as it is.
std::bitset<kKeyCodeCount> keys_that_change_state(xkb_keymap* keymap);

// The typing table of the keymap; compose may be null (no dead keys' characters then).
LayoutTable walk_typing_table(xkb_keymap* keymap, xkb_compose_table* compose);

}  // namespace farlim::keymap
