// Video page 0 of the 80x25 text screen and its cursor, with the BIOS video operations on it.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/text_screen.h"
#include "platform/platform.h"

namespace farlim {

class VideoPage {
 public:
  const ScreenImage& image() const { return image_; }

  void set_cursor_position(CursorPosition position) { image_.cursor = position; }
  CursorPosition read_cursor_position() const { return image_.cursor; }
  void write_char_and_attribute(std::uint8_t character, std::uint8_t attribute);
  void write_char(std::uint8_t character);
  CharAndAttribute read_char_and_attribute() const;
  void scroll_window_up(std::uint8_t lines, CursorPosition upper_left, CursorPosition lower_right,
                        std::uint8_t attribute);

  // The 4,002-byte dump: character and attribute of every cell, then cursor column and row.
  std::array<std::uint8_t, kScreenColumns * kScreenRows * 2 + 2> dump() const;

 private:
  Cell* cursor_cell();
  ScreenImage image_{};
};

}  // namespace farlim
