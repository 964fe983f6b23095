// The PC's 80x25 text screen as a picture: every cell's character and attribute, and the cursor.
#pragma once

#include <array>
#include <cstdint>

#include "platform/platform.h"

namespace farlim {

inline constexpr int kScreenColumns = 80;
inline constexpr int kScreenRows = 25;

struct Cell {
  std::uint8_t character = 0x20;
  std::uint8_t attribute = 0x07;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// What a presenter shows: every cell of the page, row by row, and the cursor.
struct ScreenImage {
  std::array<Cell, kScreenColumns * kScreenRows> cells{};
  CursorPosition cursor{};
  const Cell& at(int column, int row) const { return cells[row * kScreenColumns + column]; }
  Cell& at(int column, int row) { return cells[row * kScreenColumns + column]; }
  friend bool operator==(const ScreenImage&, const ScreenImage&) = default;
};

}  // namespace farlim
