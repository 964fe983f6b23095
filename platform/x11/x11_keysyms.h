// The keys of the PC by the keysyms that X gives their level 1 (the symbol a key carries in the
// user's layout, unshifted), and the keysym of a character.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/pc/pc_keyboard.h"

namespace farlim::x11 {

using Keysym = unsigned long;

// The PC key whose level-1 keysym this is; none for keysyms of keys the PC lacks.
std::optional<KeyCode> key_of_keysym(Keysym keysym);
// The level-1 keysym of a PC key; none for a key the table lacks.
std::optional<Keysym> keysym_of_key(KeyCode key);

// The keysym that stands for a Unicode character: Latin-1 keysyms are the code points
// themselves, every other character is 01000000h plus its code point.
Keysym keysym_of_character(char32_t character);
// The other keysym X takes for the same character (Latin-1's Unicode form), or none.
std::optional<Keysym> keysym_twin(Keysym keysym);

}  // namespace farlim::x11
