// Screen pages as the program leaves them, built cell by cell, for the renderer's tests and
// its benchmark.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/machine/video_page.h"

namespace farlim::testing {

inline void put_text(ScreenImage& page, int column, int row, std::string_view text,
                     std::uint8_t attribute = 0x07) {
  for (char c : text) page.at(column++, row) = Cell{static_cast<std::uint8_t>(c), attribute};
}

// The menu as it stands after a paint, with the status bright.
inline ScreenImage menu_page(std::string_view status = "ON ") {
  ScreenImage page;
  put_text(page, 20, 1, "FARLIM MENU");
  put_text(page, 20, 4, "1 - Display directory");
  put_text(page, 20, 6, "2 - Display translation of key");
  put_text(page, 20, 8, "3 - Save file");
  put_text(page, 20, 10, "4 - Load file");
  put_text(page, 20, 12, "5 - Merge file");
  put_text(page, 20, 14, "6 - Clear current key definitions");
  put_text(page, 20, 16, "7 - Switch status (currently ");
  put_text(page, 49, 16, status, 0x0F);
  put_text(page, 52, 16, ")");
  put_text(page, 20, 20, "Please enter number of desired function");
  put_text(page, 20, 22, "or \"r\" to return");
  page.cursor = {37, 22};
  return page;
}

}  // namespace farlim::testing
