/*
 * Emulates the BIOS text operations on an in-memory page of character and attribute cells. Writes
 * and reads act on the cell under the stored cursor and leave the cursor where it is, so a caller
 * printing a string must move it between characters. Scrolling works on the window it is given and
 * ignores the cursor.
 */
#include "platform/machine/video_page.h"

namespace farlim {

// A cursor set off the page (no operation of the program does so) acts on no cell.
Cell* VideoPage::cursor_cell() {
  const CursorPosition c = image_.cursor;
  if (c.column >= kScreenColumns || c.row >= kScreenRows) return nullptr;
  return &image_.at(c.column, c.row);
}

void VideoPage::write_char_and_attribute(std::uint8_t character, std::uint8_t attribute) {
  if (Cell* cell = cursor_cell()) *cell = Cell{character, attribute};
}

void VideoPage::write_char(std::uint8_t character) {
  if (Cell* cell = cursor_cell()) cell->character = character;
}

CharAndAttribute VideoPage::read_char_and_attribute() const {
  const CursorPosition c = image_.cursor;
  if (c.column >= kScreenColumns || c.row >= kScreenRows) return {};
  const Cell& cell = image_.at(c.column, c.row);
  return {cell.character, cell.attribute};
}

// The window is clipped to the page; a line count of 0, or one larger than the window, blanks it.
void VideoPage::scroll_window_up(std::uint8_t lines, CursorPosition upper_left,
                                 CursorPosition lower_right, std::uint8_t attribute) {
  const int left = upper_left.column;
  const int top = upper_left.row;
  const int right = lower_right.column < kScreenColumns ? lower_right.column : kScreenColumns - 1;
  const int bottom = lower_right.row < kScreenRows ? lower_right.row : kScreenRows - 1;
  // Only the lower right corner is clamped, so an upper left corner off the page exceeds it and
  // ends here.
  if (left > right || top > bottom) return;
  const int height = bottom - top + 1;
  const int shift = (lines == 0 || lines >= height) ? height : lines;
  // Rows go top down because each source lies below its target and must be read before it is
  // overwritten.
  for (int row = top; row <= bottom; ++row) {
    for (int column = left; column <= right; ++column) {
      const int source = row + shift;
      image_.at(column, row) =
          source <= bottom ? image_.at(column, source) : Cell{0x20, attribute};
    }
  }
}

std::array<std::uint8_t, kScreenColumns * kScreenRows * 2 + 2> VideoPage::dump() const {
  std::array<std::uint8_t, kScreenColumns * kScreenRows * 2 + 2> bytes{};
  std::size_t i = 0;
  for (const Cell& cell : image_.cells) {
    bytes[i++] = cell.character;
    bytes[i++] = cell.attribute;
  }
  bytes[i++] = image_.cursor.column;
  bytes[i] = image_.cursor.row;
  return bytes;
}

}  // namespace farlim
