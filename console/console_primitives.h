// The program's whole contact with the screen and the keyboard: video page 0 through the BIOS
// video service, and key words taken straight out of the BIOS keyboard buffer.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.h"

namespace farlim {

inline constexpr std::uint8_t kTextAttribute = 0x07;   // cleared screen and texts
inline constexpr std::uint8_t kFieldAttribute = 0x0F;  // input fields and typed characters

// A position packed into a word: row in the high byte, so packed positions compare in reading order.
constexpr std::uint16_t packed(CursorPosition position) {
  return static_cast<std::uint16_t>(position.row << 8 | position.column);
}
constexpr CursorPosition unpacked(std::uint16_t word) {
  return {static_cast<std::uint8_t>(word & 0xFF), static_cast<std::uint8_t>(word >> 8)};
}

void clear_screen(Platform& platform);
// Brings a position that moved one column or row off the screen back on it, in reading order.
CursorPosition wrap_cursor(CursorPosition position);
// Writes a counted text at the cursor in the attributes already there; never scrolls.
CursorPosition write_text(Platform& platform, std::string_view text);
void new_line(Platform& platform);
KeyWord read_raw_key(Platform& platform);

}  // namespace farlim
