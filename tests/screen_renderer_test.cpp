/*
 * Checks the screen renderer by playing its bytes into a small terminal model and comparing what
 * the model then shows with the page that was asked for. A renderer remembers what it last sent,
 * so most tests keep one renderer and one terminal together and feed the output in the order it
 * was drawn; a skipped feed would leave the two out of step. Several tests also pin exact bytes or
 * sizes, because a short update is part of what is checked. The last tests cover the plain text
 * form of a page, written to a pipe or returned as a string.
 */
#include "platform/terminal/screen_renderer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal/presenter.h"
#include "tests/support/sample_pages.h"

namespace farlim {
namespace {

// A terminal of the xterm kind, for the sequences the renderer may send: it wraps late (at the
// last column it waits for the next character), erases with the pen's background, and fails
// the test on anything else.
class Terminal {
 public:
  // Inside Terminal this name hides farlim::Cell, which is why shows() qualifies the page's cells.
  // The glyph is UTF-8 text, not a code page byte.
  struct Cell {
    std::string glyph = " ";
    Pen pen;
  };

  // Filling with "#" makes a cell that the renderer neither drew nor erased fail shows(), even
  // where the page is blank.
  Terminal(int columns, int rows)
      : columns_(columns), rows_(rows), cells_(static_cast<std::size_t>(columns * rows)) {
    for (Cell& cell : cells_) cell.glyph = "#";  // what stood there before the run
  }

  // Each call must hold whole sequences and whole UTF-8 characters: cursor, pen and a pending wrap
  // carry over to the next call, but a half-read sequence does not.
  void feed(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
      const unsigned char byte = static_cast<unsigned char>(bytes[i]);
      if (byte == 0x1B) {
        i = escape(bytes, i);
      } else if (byte == '\r') {
        column_ = 0, pending_wrap_ = false, ++i;
      } else if (byte == '\n') {
        // A line feed keeps the column, so reaching the start of the next row takes a carriage
        // return as well.
        line_feed(), pending_wrap_ = false, ++i;
      } else if (byte == '\b') {
        if (column_ > 0) --column_;
        pending_wrap_ = false, ++i;
      } else if (byte < 0x20 || byte == 0x7F) {
        ADD_FAILURE() << "control byte " << int(byte);
        ++i;
      } else {
        // The lead byte gives the UTF-8 length, and the whole character fills one cell: ß (C3 9F)
        // is two bytes, █ (E2 96 88) three.
        std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        print(bytes.substr(i, length));
        i += length;
      }
    }
  }

  // As a resize leaves it: the contents are not known, the pen and cursor stay.
  void resize(int columns, int rows) {
    columns_ = columns;
    rows_ = rows;
    // With "#" everywhere again, a renderer that still relied on the cells it drew before the
    // resize would fail shows().
    cells_.assign(static_cast<std::size_t>(columns * rows), Cell{"#", Pen{}});
    row_ = std::min(row_, rows - 1);
    column_ = std::min(column_, columns - 1);
    pending_wrap_ = false;
  }

  const Cell& at(int column, int row) const { return cells_[row * columns_ + column]; }
  int row() const { return row_; }
  int column() const { return column_; }
  bool cursor_visible() const { return cursor_visible_; }

  // Whether the terminal shows the page: each cell's glyph, and its pen where it shows; the
  // cursor at the page's cursor.
  ::testing::AssertionResult shows(const ScreenImage& page, bool with_cursor = true) const {
    for (int row = 0; row < rows_; ++row) {
      for (int column = 0; column < columns_; ++column) {
        // The terminal may be larger than the page. Cells beyond column 79 or row 24 are compared
        // with a default cell, so leftovers outside the page fail too.
        const bool on_page = column < kScreenColumns && row < kScreenRows;
        const farlim::Cell cell = on_page ? page.at(column, row) : farlim::Cell{};
        std::string glyph(glyph_utf8(cell.character));
        Pen pen = pen_for_attribute(cell.attribute);
        const Cell& shown = at(column, row);
        const bool blank = glyph == " " || glyph == "\u00A0";
        // On a blank only background and reverse can be seen, so bold, blink and foreground may
        // differ. That lets the renderer write blanks without changing the pen first.
        bool same = blank ? (shown.glyph == " " || shown.glyph == "\u00A0") &&
                                shown.pen.background == pen.background &&
                                shown.pen.reverse == pen.reverse
                          : shown.glyph == glyph && shown.pen == pen;
        if (!same)
          return ::testing::AssertionFailure()
                 << "cell (" << column << ", " << row << ") shows '" << shown.glyph
                 << "' for '" << glyph << "'";
      }
    }
    const CursorPosition cursor = page.cursor;
    if (!with_cursor) return ::testing::AssertionSuccess();
    // A page cursor outside 80 by 25 means a hidden cursor; where the terminal's own cursor then
    // stands is not checked.
    if (cursor.column < kScreenColumns && cursor.row < kScreenRows) {
      if (!cursor_visible_) return ::testing::AssertionFailure() << "cursor hidden";
      // A pending wrap fails even when the column matches: the cursor looks right at the last
      // column, but the next character would land on the row below.
      if (column_ != cursor.column || row_ != cursor.row || pending_wrap_)
        return ::testing::AssertionFailure() << "cursor at (" << column_ << ", " << row_ << ")";
    } else if (cursor_visible_) {
      return ::testing::AssertionFailure() << "cursor shown off the page";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  // Above the last row only the cursor moves. On the last row the top row is dropped and an erased
  // one appended, so cells_ keeps its size and row_ stays.
  void line_feed() {
    if (row_ < rows_ - 1) {
      ++row_;
      return;
    }
    cells_.erase(cells_.begin(), cells_.begin() + columns_);
    cells_.resize(cells_.size() + static_cast<std::size_t>(columns_), erased());
  }
  // The new blank takes background and reverse from the current pen but not its bold, blink or
  // foreground.
  Cell erased() const {
    Cell cell;
    cell.pen.background = pen_.background;
    cell.pen.reverse = pen_.reverse;
    return cell;
  }
  void print(std::string_view glyph) {
    // The wrap is carried out only when another character comes. After 80 characters from column 0
    // the cursor is still on that row at column 79; the 81st goes to column 0 of the next row,
    // scrolling if needed.
    if (pending_wrap_) {
      column_ = 0;
      line_feed();
      pending_wrap_ = false;
    }
    cells_[row_ * columns_ + column_] = Cell{std::string(glyph), pen_};
    if (column_ == columns_ - 1)
      pending_wrap_ = true;
    else
      ++column_;
  }
  // Takes the index of ESC and returns the index at which feed() goes on: just past the final
  // byte, or just past ESC when no [ follows.
  std::size_t escape(std::string_view bytes, std::size_t i) {
    if (i + 1 >= bytes.size() || bytes[i + 1] != '[') {
      ADD_FAILURE() << "ESC without [";
      return i + 1;
    }
    i += 2;
    bool is_private = i < bytes.size() && bytes[i] == '?';
    if (is_private) ++i;
    // Starting with one zero means a sequence without numbers still has a parameter to read: ESC [
    // H gives {0}, ESC [ 17;51 H gives {17, 51}.
    std::vector<int> parameters{0};
    bool given = false;
    for (; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c >= '0' && c <= '9') {
        parameters.back() = parameters.back() * 10 + (c - '0');
        given = true;
      } else if (c == ';') {
        parameters.push_back(0);
      } else {
        break;
      }
    }
    if (i >= bytes.size()) {
      ADD_FAILURE() << "unfinished sequence";
      return i;
    }
    const char final = bytes[i];
    // For motions, a missing or zero parameter counts as 1, so ESC [ H goes to the top left and
    // ESC [ C moves one column.
    auto count = [&](std::size_t n) {
      return n < parameters.size() && parameters[n] > 0 ? parameters[n] : 1;
    };
    if (is_private) {
      // Mode 25, cursor visibility, is the one private mode accepted; h shows the cursor and l
      // hides it.
      EXPECT_EQ(parameters[0], 25);
      if (final == 'h' || final == 'l') cursor_visible_ = final == 'h';
      else ADD_FAILURE() << "private sequence " << final;
      return i + 1;
    }
    // A pen change leaves a pending wrap standing, while the motions and erasures below cancel it.
    if (final != 'm') pending_wrap_ = false;
    switch (final) {
      case 'H':
        // Sequences count rows and columns from 1, the model from 0: 17;51 becomes row 16, column
        // 50. Positions past the edge stop at the edge.
        row_ = std::min(count(0), rows_) - 1;
        column_ = std::min(count(1), columns_) - 1;
        break;
      case 'A': row_ = std::max(row_ - count(0), 0); break;
      case 'B': row_ = std::min(row_ + count(0), rows_ - 1); break;
      case 'C': column_ = std::min(column_ + count(0), columns_ - 1); break;
      case 'D': column_ = std::max(column_ - count(0), 0); break;
      case 'G': column_ = std::min(count(0), columns_) - 1; break;
      case 'd': row_ = std::min(count(0), rows_) - 1; break;
      case 'K':
        // The only accepted form erases from the cursor through the last column; the cursor does
        // not move.
        EXPECT_EQ(parameters[0], 0);
        for (int c = column_; c < columns_; ++c) cells_[row_ * columns_ + c] = erased();
        break;
      case 'J':
        // Clearing the screen does not move the cursor either, so a drawing has to send it home
        // separately.
        EXPECT_EQ(parameters[0], 2);
        for (Cell& cell : cells_) cell = erased();
        break;
      case 'm':
        if (!given && parameters.size() == 1) parameters = {0};
        for (int p : parameters) sgr(p);
        break;
      default:
        ADD_FAILURE() << "sequence " << final;
    }
    return i + 1;
  }
  // Colours 30 to 37 and 40 to 47 are stored as 0 to 7, and -1 stands for the terminal's default.
  // Parameters are applied one by one, so a 0 undoes those before it.
  void sgr(int p) {
    if (p == 0) pen_ = Pen{};
    else if (p == 1) pen_.bold = true;
    else if (p == 22) pen_.bold = false;
    else if (p == 5) pen_.blink = true;
    else if (p == 25) pen_.blink = false;
    else if (p == 7) pen_.reverse = true;
    else if (p == 27) pen_.reverse = false;
    else if (p >= 30 && p <= 37) pen_.foreground = static_cast<std::int8_t>(p - 30);
    else if (p == 39) pen_.foreground = -1;
    else if (p >= 40 && p <= 47) pen_.background = static_cast<std::int8_t>(p - 40);
    else if (p == 49) pen_.background = -1;
    else ADD_FAILURE() << "SGR " << p;
  }

  int columns_;
  int rows_;
  std::vector<Cell> cells_;
  // The cursor starts away from the top left, so a first drawing that took it to be there would
  // put its text in the wrong cells.
  int row_ = 5;
  int column_ = 7;
  bool pending_wrap_ = false;
  bool cursor_visible_ = true;
  Pen pen_{false, false, false, 2, -1};  // left over from what ran before
};

using testing::menu_page;
using testing::put_text;

// Exactly the size of the page; with one column less the renderer sends a notice instead.
constexpr TerminalSize kPage{80, 25};

TEST(ScreenRenderer, FirstDrawingClearsTheTerminalAndDrawsThePage) {
  ScreenRenderer renderer;
  Terminal terminal(80, 25);
  const std::string bytes = renderer.draw(menu_page(), kPage);
  // The order matters: erasing uses the pen's background, so the pen is reset before the screen is
  // cleared.
  EXPECT_EQ(bytes.rfind("\x1b[m\x1b[H\x1b[2J", 0), 0u);
  terminal.feed(bytes);
  EXPECT_TRUE(terminal.shows(menu_page()));
  // Only what is not blank is drawn: the texts, and a few bytes of motion and pen per text.
  EXPECT_LT(bytes.size(), 350u);
}

TEST(ScreenRenderer, UnchangedPageSendsNothingAndAMovedCursorOnlyItsMotion) {
  ScreenRenderer renderer;
  renderer.draw(menu_page(), kPage);
  EXPECT_EQ(renderer.draw(menu_page(), kPage), "");
  ScreenImage moved = menu_page();
  moved.cursor = {0, 24};
  // The menu's cursor stands at (37, 22), so each CR LF goes down one row, to 23 and then 24. That
  // is four bytes against five.
  EXPECT_EQ(renderer.draw(moved, kPage), "\r\n\r\n");  // shorter than ESC [ 2 5 H
  moved.cursor = {2, 24};
  EXPECT_EQ(renderer.draw(moved, kPage), "  ");  // rewriting two blanks is shorter than ESC [ 2 C
}

TEST(ScreenRenderer, OneChangedCellIsAShortUpdate) {
  ScreenRenderer renderer;
  Terminal blank(80, 25);
  ScreenImage page;
  blank.feed(renderer.draw(page, kPage));
  page.at(5, 0).character = 'A';
  page.cursor = {6, 0};
  const std::string one = renderer.draw(page, kPage);
  blank.feed(one);
  EXPECT_TRUE(blank.shows(page));
  // Printing A at column 5 leaves the cursor at (6, 0), where the page wants it, so no motion
  // follows.
  EXPECT_EQ(one.size(), 5u) << one;  // ESC [ 5 C A, or as short

  // A status toggle repaints the whole menu; only two bright cells differ, and the pen can
  // stay bright for the motion to the cursor.
  Terminal terminal(80, 25);
  ScreenRenderer menu;
  terminal.feed(menu.draw(menu_page("ON "), kPage));
  const std::string update = menu.draw(menu_page("OFF"), kPage);
  terminal.feed(update);
  EXPECT_TRUE(terminal.shows(menu_page("OFF")));
  // The O is common to both texts, so writing starts at the second letter, row 16, column 50. The
  // last motion returns to the menu's cursor at (37, 22).
  EXPECT_EQ(update, "\x1b[17;51H\x1b[1mFF\x1b[23;38H");
}

TEST(ScreenRenderer, PenChangesOnlyWhereTheAttributeChanges) {
  ScreenRenderer renderer;
  ScreenImage page;
  put_text(page, 0, 0, "ab");
  put_text(page, 2, 0, "CD", 0x0F);
  put_text(page, 4, 0, "ef");
  put_text(page, 6, 0, " ", 0x0F);  // a bright blank looks as a normal one: no change for it
  put_text(page, 7, 0, "g");
  // The cursor is put right after the g, so the expected bytes end without a motion.
  page.cursor = {8, 0};
  EXPECT_EQ(renderer.draw(page, kPage), "\x1b[m\x1b[H\x1b[2Jab\x1b[1mCD\x1b[mef g");
}

TEST(ScreenRenderer, AttributesMapToPens) {
  struct Case {
    std::uint8_t attribute;
    Pen pen;
  };
  // The low three bits are the foreground, bit 3 bold, bits 4 to 6 the background and bit 7 blink.
  // PC colours have red and blue swapped against the terminal's: 1Eh has foreground 6 and
  // background 1, which become 3 and 4. Grey on black gives the default colours, and 70h becomes
  // reverse.
  const Case cases[] = {
      {0x07, Pen{}},
      {0x0F, Pen{true, false, false, -1, -1}},
      {0x70, Pen{false, false, true, -1, -1}},
      {0x1E, Pen{true, false, false, 3, 4}},   // yellow on blue
      {0xCA, Pen{true, true, false, 2, 1}},    // blinking bright green on red
      {0x00, Pen{false, false, false, 0, 0}},  // black on black stays invisible
      {0x87, Pen{false, true, false, -1, -1}},
  };
  for (const Case& c : cases) EXPECT_EQ(pen_for_attribute(c.attribute), c.pen) << int(c.attribute);
}

TEST(ScreenRenderer, ErasesTheBlankEndOfARowWhenThatIsShorter) {
  ScreenRenderer renderer;
  Terminal terminal(80, 25);
  ScreenImage page;
  put_text(page, 0, 3, std::string(80, 'x'));
  terminal.feed(renderer.draw(page, kPage));
  // Writing these 70 blanks would take 70 bytes; ESC [ K does it in three, plus the motions.
  put_text(page, 10, 3, std::string(70, ' '));
  const std::string update = renderer.draw(page, kPage);
  terminal.feed(update);
  EXPECT_TRUE(terminal.shows(page));
  EXPECT_NE(update.find("\x1b[K"), std::string::npos);
  EXPECT_LT(update.size(), 20u);
}

TEST(ScreenRenderer, ShowsCodePage437AsItsGlyphs) {
  ScreenRenderer renderer;
  ScreenImage page;
  // Codes below 20h and 7Fh are glyphs here and must not reach the terminal as control bytes,
  // while 00h shows as a blank.
  const std::uint8_t codes[] = {0x18, 0x19, 0x1A, 0x1B, 0x01, 0xC9, 0xCD, 0xB0, 0xE1, 0x7F, 0x00, 0xFE};
  for (int i = 0; i < static_cast<int>(std::size(codes)); ++i) page.at(i, 0).character = codes[i];
  page.cursor = {0, 1};
  const std::string bytes = renderer.draw(page, kPage);
  EXPECT_NE(bytes.find("↑↓→←☺╔═░ß⌂ ■"), std::string::npos) << bytes;
  EXPECT_EQ(screen_text(page, "\n"), "↑↓→←☺╔═░ß⌂ ■\n");
}

TEST(ScreenRenderer, SmallTerminalGetsANoticeAndThePageComesBackWhenLargeEnough) {
  ScreenRenderer renderer;
  Terminal terminal(79, 25);
  const std::string notice = renderer.draw(menu_page(), {79, 25});
  terminal.feed(notice);
  EXPECT_NE(notice.find("80x25"), std::string::npos);
  EXPECT_NE(notice.find("79x25"), std::string::npos);
  EXPECT_EQ(notice.find("FARLIM MENU"), std::string::npos);
  // The page has changed but the size has not, so nothing is sent while the notice is up.
  EXPECT_EQ(renderer.draw(menu_page("OFF"), {79, 25}), "");  // the notice stands

  // Never wider than the terminal, so that it cannot wrap.
  terminal.resize(30, 10);
  const std::string narrow = renderer.draw(menu_page(), {30, 10});
  terminal.feed(narrow);
  // The 4 skips the clear sequence itself. The 29 bytes left stay one short of the 30 columns, so
  // the last column is not reached.
  EXPECT_EQ(narrow.substr(narrow.find("\x1b[2J") + 4).size(), 29u);

  terminal.resize(80, 25);
  // This page differs from the one passed when the notice was first drawn, so the return must show
  // the current page.
  terminal.feed(renderer.draw(menu_page("OFF"), kPage));
  EXPECT_TRUE(terminal.shows(menu_page("OFF")));
}

TEST(ScreenRenderer, AResizeRedrawsThePage) {
  ScreenRenderer renderer;
  Terminal terminal(80, 25);
  terminal.feed(renderer.draw(menu_page(), kPage));
  terminal.resize(100, 30);
  const std::string bytes = renderer.draw(menu_page(), {100, 30});
  // The page is the same as before, yet a new size makes draw() start again from a cleared screen.
  EXPECT_NE(bytes.find("\x1b[2J"), std::string::npos);
  terminal.feed(bytes);
  EXPECT_TRUE(terminal.shows(menu_page()));
}

TEST(ScreenRenderer, CursorOffThePageIsHiddenAndComesBack) {
  ScreenRenderer renderer;
  Terminal terminal(80, 25);
  ScreenImage page = menu_page();
  page.cursor = {80, 3};
  terminal.feed(renderer.draw(page, kPage));
  EXPECT_TRUE(terminal.shows(page));
  page.cursor = {3, 3};
  terminal.feed(renderer.draw(page, kPage));
  EXPECT_TRUE(terminal.shows(page));
}

TEST(ScreenRenderer, FinishLeavesThePageWithTheCursorOnTheLineBelowIt) {
  // The second page hides its cursor and has reversed text on the last row, so finish() must bring
  // the cursor back.
  for (const ScreenImage& last : {menu_page(), [] {
         ScreenImage page = menu_page();
         page.cursor = {200, 200};
         put_text(page, 0, 24, "bottom", 0x70);
         return page;
       }()}) {
    ScreenRenderer renderer;
    // The 26th row leaves a line below the page, so the final line feed moves down without
    // scrolling.
    Terminal terminal(80, 26);
    terminal.feed(renderer.draw(menu_page("OFF"), kPage));
    const std::string bytes = renderer.finish(last, {80, 26});
    terminal.feed(bytes);
    EXPECT_TRUE(terminal.shows(last, false));
    EXPECT_EQ(terminal.row(), 25);
    EXPECT_EQ(terminal.column(), 0);
    EXPECT_TRUE(terminal.cursor_visible());
    // The last 8 bytes are CR LF and the six of the sequence that shows the cursor.
    EXPECT_EQ(bytes.substr(bytes.size() - 8), "\r\n\x1b[?25h");
  }
}

TEST(ScreenRenderer, FinishOnATerminalFilledToItsLastRowScrollsItByOne) {
  ScreenRenderer renderer;
  Terminal terminal(80, 25);
  ScreenImage page = menu_page();
  put_text(page, 0, 24, "last row");
  // Nothing was drawn before, so finish() has to draw the page itself. Its closing line feed on
  // row 24 then scrolls, which moves "last row" up to row 23.
  terminal.feed(renderer.finish(page, kPage));
  EXPECT_EQ(terminal.at(0, 23).glyph, "l");
  EXPECT_EQ(terminal.at(0, 24).glyph, " ");
  EXPECT_EQ(terminal.row(), 24);
}

TEST(ScreenRenderer, FinishOnASmallTerminalWritesThePageAsText) {
  ScreenRenderer renderer;
  renderer.draw(menu_page(), {60, 20});
  // The page does not fit, so its rows come as plain lines ended by CR LF, followed by the
  // sequence that shows the cursor.
  const std::string bytes = renderer.finish(menu_page(), {60, 20});
  EXPECT_NE(bytes.find("\r\n                    FARLIM MENU\r\n"), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - 24), "or \"r\" to return\r\n\x1b[?25h");
}

// Frames as the program makes them (texts, clears, scrolls, single cells, cursor moves, odd
// attributes and characters) and resizes: after every drawing the terminal shows the page.
TEST(ScreenRenderer, EveryDrawingOfARandomRunShowsThePage) {
  // The seed is fixed, so a failure can be found again from the step and width in its message.
  std::mt19937 random(20240611);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::uint8_t attributes[] = {0x07, 0x07, 0x07, 0x0F, 0x70, 0x1E, 0xCA, 0x00, 0x08, 0x47};
  const TerminalSize sizes[] = {{80, 25}, {80, 25}, {81, 26}, {120, 40}};
  // The generator runs on from one size to the next, so the repeated 80x25 gets different frames
  // the second time.
  for (TerminalSize size : sizes) {
    ScreenRenderer renderer;
    Terminal terminal(size.columns, size.rows);
    ScreenImage page;
    for (int step = 0; step < 300; ++step) {
      switch (pick(6)) {
        case 0:
          page = ScreenImage{};
          break;
        case 1: {
          const int row = pick(25);
          const int column = pick(80);
          const std::uint8_t attribute = attributes[pick(10)];
          for (int c = column, n = pick(40); c < 80 && n > 0; ++c, --n)
            page.at(c, row) = Cell{static_cast<std::uint8_t>(pick(256)), attribute};
          break;
        }
        case 2:
          // Rows are copied from the top down, so each is read before it is overwritten.
          for (int row = 0; row < 24; ++row)
            for (int column = 0; column < 80; ++column)
              page.at(column, row) = page.at(column, row + 1);
          for (int column = 0; column < 80; ++column) page.at(column, 24) = Cell{};
          break;
        case 3:
          page.at(pick(80), pick(25)) = Cell{static_cast<std::uint8_t>(pick(256)),
                                             attributes[pick(10)]};
          break;
        case 4:
          // The text has 19 characters and starts at column 39 at most, so it ends by column 57
          // and stays within its row.
          put_text(page, pick(40), pick(25), "Please enter number", attributes[pick(10)]);
          break;
        default:
          break;
      }
      // About one frame in twenty puts the cursor at column 80 or 81, just off the page, so hiding
      // and showing it again is exercised too.
      page.cursor = pick(20) == 0
                        ? CursorPosition{static_cast<std::uint8_t>(80 + pick(2)), 3}
                        : CursorPosition{static_cast<std::uint8_t>(pick(80)),
                                         static_cast<std::uint8_t>(pick(25))};
      terminal.feed(renderer.draw(page, size));
      ASSERT_TRUE(terminal.shows(page)) << "step " << step << " at " << size.columns;
    }
  }
}

TEST(TextPresenter, WritesTheFinalPageAsTextAndNothingBefore) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto presenter = make_text_presenter(fds[1]);
  ScreenImage page;
  put_text(page, 0, 0, "FARLIM1   ");
  page.at(3, 2).character = 0x1A;
  page.at(79, 3) = Cell{0xDB, 0x70};
  presenter->show(page);
  presenter->finish(page);
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  // read() returns 0 only once the write end is closed, so the close above must come first or this
  // loop would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fds[0]);
  // Blanks at the end of a row are dropped, an empty row between texts stays as an empty line, and
  // the blank rows after the last text are left out. Attributes leave no trace.
  EXPECT_EQ(text, "FARLIM1\n\n   →\n" + std::string(79, ' ') + "█\n");
}

TEST(TextPresenter, ABlankPageWritesNothing) {
  // The result is empty, not 25 empty lines.
  EXPECT_EQ(screen_text(ScreenImage{}, "\n"), "");
}

}  // namespace
}  // namespace farlim
