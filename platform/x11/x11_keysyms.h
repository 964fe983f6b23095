// The keys of the PC that X names by keysyms of their own, whatever the layout (F1, the cursor
// keys, Enter, the keypad, the shift keys), and the keysym of a character.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/pc/pc_keyboard.h"

namespace farlim::x11 {

using Keysym = unsigned long;

// The PC key that a function keysym names: the key at its place, wherever the map puts it
// (Esc on the Caps Lock key with caps:swapescape is Esc); none for keysyms of keys the PC lacks
// and for every other keysym.
std::optional<KeyCode> key_of_keysym(Keysym keysym);

// The keysym that stands for a Unicode character: Latin-1 keysyms are the code points
// themselves, every other character is 01000000h plus its code point.
Keysym keysym_of_character(char32_t character);

}  // namespace farlim::x11
