// The US keyboard layout: the scan code that each printable ASCII character's key has.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

namespace farlim {

namespace us_keyboard_detail {
// Each row of the main keyboard, its first scan code, plain and shifted.
struct LayoutRow {
  std::uint8_t first_scan;
  std::string_view plain, shifted;
};
inline constexpr LayoutRow kLayout[] = {
    {0x02, "1234567890-=", "!@#$%^&*()_+"},
    {0x10, "qwertyuiop[]", "QWERTYUIOP{}"},
    {0x1E, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
    {0x2B, "\\zxcvbnm,./", "|ZXCVBNM<>?"},
    {0x39, " ", " "},
};

constexpr std::array<std::uint8_t, 128> make_scan_codes() {
  std::array<std::uint8_t, 128> scan{};
  for (const LayoutRow& row : kLayout) {
    for (std::size_t i = 0; i < row.plain.size(); ++i) {
      scan[static_cast<unsigned char>(row.plain[i])] =
          static_cast<std::uint8_t>(row.first_scan + i);
      scan[static_cast<unsigned char>(row.shifted[i])] =
          static_cast<std::uint8_t>(row.first_scan + i);
    }
  }
  return scan;
}
}  // namespace us_keyboard_detail

// Scan code of each printable ASCII character (20h-7Eh); 0 for the other codes.
inline constexpr std::array<std::uint8_t, 128> kUsScanCode = us_keyboard_detail::make_scan_codes();

constexpr bool is_printable_ascii(unsigned character) {
  return character >= 0x20 && character <= 0x7E;
}

// The key word that the US keyboard gives for a printable ASCII character.
constexpr KeyWord us_key_word(unsigned character) {
  return static_cast<KeyWord>(kUsScanCode[character & 0x7F] << 8 | character);
}
static_assert(us_key_word('a') == 0x1E61 && us_key_word('A') == 0x1E41 &&
              us_key_word(' ') == 0x3920);
static_assert(us_key_word('1') == 0x0231 && us_key_word('~') == 0x297E &&
              us_key_word('"') == 0x2822);

}  // namespace farlim
