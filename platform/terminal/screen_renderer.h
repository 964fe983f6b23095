// The bytes that bring a terminal from the page it shows to the next one: the pure half of the
// terminal presenter, with no I/O, so that what is sent can be tested and measured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pc/text_screen.h"

namespace farlim {

struct TerminalSize {
  int columns = kScreenColumns;
  int rows = kScreenRows;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// An SGR state: what a terminal needs to show one attribute byte.
struct Pen {
  bool bold = false;
  bool blink = false;
  bool reverse = false;
  std::int8_t foreground = -1;  // ANSI colour 0-7, or -1 for the terminal's default
  std::int8_t background = -1;
  friend bool operator==(const Pen&, const Pen&) = default;
};

// 07h is the terminal's default, 0Fh that made bold, 70h reverse video; other attributes get
// their colours, intensity as bold and the blink bit as blink.
Pen pen_for_attribute(std::uint8_t attribute);

// The UTF-8 of the code page 437 glyph of a character code (00h as a blank).
std::string_view glyph_utf8(std::uint8_t code);

// Rows 0 to the last row with a non-blank character, each without trailing blanks (20h, 00h),
// as UTF-8 of the code page 437 glyphs, `line_end` after each row.
std::string screen_text(const ScreenImage& screen, std::string_view line_end);

// The one line shown in place of the page on a terminal too small for it.
std::string small_terminal_notice(TerminalSize size);

class ScreenRenderer {
 public:
  // What to send so that the terminal, of this size, shows `next` with the cursor where the
  // page's cursor is. The first drawing, and the first after a resize or a notice, clears the
  // terminal and draws the whole page; later ones send only the cells that look different.
  std::string draw(const ScreenImage& next, TerminalSize size);
  // The last drawing of the run, then the normal attribute, the cursor visible and on the first
  // column of the line below row 24, so that what is written next comes after the page.
  std::string finish(const ScreenImage& last, TerminalSize size);

 private:
  struct Cursor {
    int row = -1;     // -1: not known
    int column = -1;  // -1: not known (after the last column was written, or at start)
  };

  static bool fits(TerminalSize size) {
    return size.columns >= kScreenColumns && size.rows >= kScreenRows;
  }
  // The small-terminal notice in place of the page, once for each size.
  std::string draw_notice(TerminalSize size);
  std::optional<ScreenImage> shown_;      // what the terminal shows, when it shows the page
  bool notice_ = false;                   // the small-terminal notice stands instead
  std::optional<TerminalSize> size_;      // the size of the last drawing or notice
  bool cursor_hidden_ = false;
  Cursor cursor_;
  std::optional<Pen> pen_;                // none until the first drawing sets it
};

}  // namespace farlim
