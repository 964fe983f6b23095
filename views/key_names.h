// Key names: the four characters that the key views print in place of a 16-bit key word.
#pragma once

#include <array>
#include <span>

#include "platform/platform.h"

namespace farlim {

inline constexpr std::size_t kKeyNameLength = 4;
using KeyName = std::array<char, kKeyNameLength>;

// Fills destination with the name of key: a character key by its character code alone,
// an extended key (character code 0) by its scan code. Every key word gets a name.
void key_name(KeyWord key, std::span<char, kKeyNameLength> destination);

}  // namespace farlim
