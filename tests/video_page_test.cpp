#include "platform/machine/video_page.h"

#include <gtest/gtest.h>

#include <string>

namespace farlim {
namespace {

// Every cell holds a letter of its row ('A' for row 0 ...) in attribute 1Eh.
VideoPage lettered_page() {
  VideoPage page;
  for (std::uint8_t row = 0; row < kScreenRows; ++row)
    for (std::uint8_t column = 0; column < kScreenColumns; ++column) {
      page.set_cursor_position({column, row});
      page.write_char_and_attribute(static_cast<std::uint8_t>('A' + row), 0x1E);
    }
  return page;
}

struct ScrollCase {
  const char* what;
  std::uint8_t lines;
  std::string rows;  // the letters of window rows 5-9 afterwards, blank for a freed line
};

// Scroll window up over (10, 5)-(19, 9): the window's lines move up by the count, the freed
// lines at its bottom are blanks in the given attribute, a count of 0 or of the window's height
// and more blanks it all; nothing outside the window changes, nor the cursor.
TEST(ScrollWindowUp, MovesTheWindowOnlyAndFillsWithTheAttribute) {
  const ScrollCase cases[] = {
      {"one line", 1, "GHIJ "},
      {"three lines", 3, "IJ   "},
      {"count 0", 0, "     "},
      {"the window's height", 5, "     "},
      {"more than the height", 6, "     "},
      {"far more than the height", 0xFF, "     "},
  };
  constexpr CursorPosition kCursor{42, 17};
  for (const ScrollCase& test : cases) {
    SCOPED_TRACE(test.what);
    VideoPage page = lettered_page();
    page.set_cursor_position(kCursor);
    page.scroll_window_up(test.lines, {10, 5}, {19, 9}, 0x4F);
    EXPECT_EQ(page.read_cursor_position(), kCursor);
    for (int row = 0; row < kScreenRows; ++row)
      for (int column = 0; column < kScreenColumns; ++column) {
        const bool inside = column >= 10 && column <= 19 && row >= 5 && row <= 9;
        Cell expected{static_cast<std::uint8_t>('A' + row), 0x1E};
        if (inside && test.rows[row - 5] == ' ') expected = Cell{' ', 0x4F};
        if (inside && test.rows[row - 5] != ' ')
          expected.character = static_cast<std::uint8_t>(test.rows[row - 5]);
        ASSERT_EQ(page.image().at(column, row), expected) << "(" << column << ", " << row << ")";
      }
  }
}

}  // namespace
}  // namespace farlim
