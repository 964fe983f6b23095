// Screens as data: lists of positioned texts, each with its own attribute, painted by one routine.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "console/console_primitives.h"
#include "platform/platform.h"

namespace farlim {

// One positioned text. The text may be a variable (a field buffer, the status text): show_list
// paints what it holds at the time of the call. For a field list, text is the field buffer.
struct ScreenEntry {
  std::uint8_t start_column = 0;
  std::uint8_t start_row = 0;
  std::uint8_t end_column = 0;
  std::uint8_t end_row = 0;
  std::uint8_t attribute = kTextAttribute;
  std::uint16_t length = 0;
  const char* text = nullptr;

  constexpr CursorPosition start() const { return {start_column, start_row}; }
  constexpr CursorPosition end() const { return {end_column, end_row}; }
};

// An entry whose text lies on one row: its end cell is the cell of the text's last character.
constexpr ScreenEntry entry(std::uint8_t column, std::uint8_t row, std::uint8_t attribute,
                            std::string_view text) {
  return ScreenEntry{column,
                     row,
                     static_cast<std::uint8_t>(column + text.size() - 1),
                     row,
                     attribute,
                     static_cast<std::uint16_t>(text.size()),
                     text.data()};
}

// A screen list: at least one entry, in painting order.
using ScreenList = std::span<const ScreenEntry>;

// Paints every entry in order; the cursor stays on the last character painted.
void show_list(Platform& platform, ScreenList list);

}  // namespace farlim
