#include "platform/terminal/screen_renderer.h"

#include <array>
#include <cstddef>

#include "platform/pc/cp437.h"

namespace farlim {
namespace {

constexpr int kLastColumn = kScreenColumns - 1;
constexpr int kLastRow = kScreenRows - 1;

struct Utf8 {
  char bytes[4] = {};
  std::uint8_t size = 0;
};

// The UTF-8 of every code page 437 glyph.
const std::array<Utf8, 256>& glyphs() {
  static const std::array<Utf8, 256> table = [] {
    std::array<Utf8, 256> utf8{};
    for (std::size_t code = 0; code < utf8.size(); ++code) {
      std::string bytes;
      append_utf8(bytes, cp437_to_unicode(static_cast<std::uint8_t>(code)));
      utf8[code].size = static_cast<std::uint8_t>(bytes.copy(utf8[code].bytes, 4));
    }
    return utf8;
  }();
  return table;
}

// The PC's colour numbers (blue is 1, red 4) in ANSI order (red is 1, blue 4).
constexpr std::array<std::int8_t, 8> kAnsiColour = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr Pen compute_pen(std::uint8_t attribute) {
  const int foreground = attribute & 0x07;
  const int background = attribute >> 4 & 0x07;
  Pen pen;
  pen.bold = (attribute & 0x08) != 0;
  pen.blink = (attribute & 0x80) != 0;
  if (foreground == 7 && background == 0) return pen;
  if (foreground == 0 && background == 7) {
    pen.reverse = true;
    return pen;
  }
  pen.foreground = kAnsiColour[foreground];
  pen.background = kAnsiColour[background];
  return pen;
}

constexpr std::array<Pen, 256> kPens = [] {
  std::array<Pen, 256> pens{};
  for (std::size_t i = 0; i < pens.size(); ++i) pens[i] = compute_pen(static_cast<std::uint8_t>(i));
  return pens;
}();

constexpr bool is_blank(std::uint8_t character) {
  return character == 0x20 || character == 0x00 || character == 0xFF;
}

// Of a blank, only the background shows.
constexpr Pen blank_pen(const Pen& pen) {
  Pen blank;
  blank.reverse = pen.reverse;
  blank.background = pen.background;
  return blank;
}

// Attributes that look alike share one number, the least of them: for a glyph, those with the
// same pen; for a blank, those with the same background.
constexpr std::array<std::uint8_t, 256> alike_attributes(bool blank) {
  std::array<std::uint8_t, 256> least{};
  for (int a = 0; a < 256; ++a) {
    least[a] = static_cast<std::uint8_t>(a);
    for (int b = 0; b < a; ++b) {
      const bool alike = blank ? blank_pen(kPens[a]) == blank_pen(kPens[b]) : kPens[a] == kPens[b];
      if (alike) {
        least[a] = static_cast<std::uint8_t>(b);
        break;
      }
    }
  }
  return least;
}
constexpr std::array<std::uint8_t, 256> kGlyphAttribute = alike_attributes(false);
constexpr std::array<std::uint8_t, 256> kBlankAttribute = alike_attributes(true);

// What a cell looks like on the terminal: two cells that look alike need no drawing. A blank is
// kept as 20h.
struct Look {
  std::uint8_t character = 0x20;
  std::uint8_t attribute = 0x07;
  const Pen& pen() const { return kPens[attribute]; }
  friend bool operator==(const Look&, const Look&) = default;
};

constexpr Look kErased{0x20, kBlankAttribute[0x07]};  // as erasing with the default pen leaves it

Look look_of(const Cell& cell) {
  if (is_blank(cell.character)) return Look{0x20, kBlankAttribute[cell.attribute]};
  return Look{cell.character, kGlyphAttribute[cell.attribute]};
}

using Looks = std::array<Look, kScreenColumns * kScreenRows>;

const Looks& erased_looks() {
  static const Looks erased = [] {
    Looks looks;
    looks.fill(kErased);
    return looks;
  }();
  return erased;
}

// Home, then erase the whole terminal.
constexpr std::string_view kClear = "\x1b[H\x1b[2J";

Looks looks_of(const ScreenImage& screen) {
  Looks looks;
  for (std::size_t i = 0; i < looks.size(); ++i) looks[i] = look_of(screen.cells[i]);
  return looks;
}

// Whether a cell shows as it should when written with this pen.
bool shows(const Pen& pen, const Look& look) {
  return look.character == 0x20 ? blank_pen(pen) == blank_pen(look.pen()) : pen == look.pen();
}

void append_number(std::string& out, int number) { out += std::to_string(number); }

// "ESC [ n X", with n left out when it is 1.
std::string csi_count(int count, char final) {
  std::string s = "\x1b[";
  if (count != 1) append_number(s, count);
  s += final;
  return s;
}

void keep_shorter(std::string& best, std::string candidate) {
  if (candidate.size() < best.size()) best = std::move(candidate);
}

// The shortest way along one row from `from` (-1: not known) to `to`.
std::string horizontal(int from, int to) {
  if (from == to) return {};
  std::string best = "\r";
  if (to != 0) best += csi_count(to, 'C');
  keep_shorter(best, csi_count(to + 1, 'G'));
  if (from >= 0 && to > from) keep_shorter(best, csi_count(to - from, 'C'));
  if (from >= 0 && to < from) {
    keep_shorter(best, to - from >= -3 ? std::string(static_cast<std::size_t>(from - to), '\b')
                                       : csi_count(from - to, 'D'));
  }
  return best;
}

// The shortest cursor motion from (row, column) to (to_row, to_column); -1 is not known.
std::string motion(int row, int column, int to_row, int to_column) {
  std::string best = "\x1b[";
  if (to_row > 0 || to_column > 0) append_number(best, to_row + 1);
  if (to_column > 0) {
    best += ';';
    append_number(best, to_column + 1);
  }
  best += 'H';
  if (row < 0) return best;
  if (row == to_row) {
    keep_shorter(best, horizontal(column, to_column));
    return best;
  }
  const int down = to_row - row;
  if (down > 0 && down <= 3) {
    std::string lines;
    for (int i = 0; i < down; ++i) lines += "\r\n";
    keep_shorter(best, lines + horizontal(0, to_column));
  }
  const std::string across = horizontal(column, to_column);
  keep_shorter(best, csi_count(down > 0 ? down : -down, down > 0 ? 'B' : 'A') + across);
  keep_shorter(best, csi_count(to_row + 1, 'd') + across);
  return best;
}

// The SGR sequence that turns `from` (none: not known) into `to`.
std::string pen_change(const std::optional<Pen>& from, const Pen& to) {
  auto absolute = [&] {
    std::string parameters;
    if (to.bold) parameters += ";1";
    if (to.blink) parameters += ";5";
    if (to.reverse) parameters += ";7";
    if (to.foreground >= 0) (parameters += ";3") += std::to_string(to.foreground);
    if (to.background >= 0) (parameters += ";4") += std::to_string(to.background);
    std::string s = "\x1b[";
    if (!parameters.empty()) (s += '0') += parameters;  // a full reset, then the attributes
    s += 'm';
    return s;
  };
  std::string best = absolute();
  if (!from) return best;
  std::string relative;
  auto add = [&](const std::string& parameter) {
    relative += relative.empty() ? "\x1b[" : ";";
    relative += parameter;
  };
  if (from->bold != to.bold) add(to.bold ? "1" : "22");
  if (from->blink != to.blink) add(to.blink ? "5" : "25");
  if (from->reverse != to.reverse) add(to.reverse ? "7" : "27");
  if (from->foreground != to.foreground)
    add(to.foreground < 0 ? std::string("39") : std::string("3").append(std::to_string(to.foreground)));
  if (from->background != to.background)
    add(to.background < 0 ? std::string("49") : std::string("4").append(std::to_string(to.background)));
  relative += 'm';
  keep_shorter(best, std::move(relative));
  return best;
}

// What the terminal is known to be in while bytes are being chosen.
struct Painter {
  std::string out;
  int row = -1;
  int column = -1;
  std::optional<Pen> pen;

  void set_pen(const Pen& to) {
    if (pen && *pen == to) return;
    out += pen_change(pen, to);
    pen = to;
  }
  // Erasing leaves cells with the pen's background: it must be the default one.
  void pen_for_erase() {
    if (!pen || blank_pen(*pen) != Pen{}) set_pen(Pen{});
  }
  // To (to_row, to_column); rewriting the cells in between, which `looks` already shows, when
  // that is shorter than a cursor motion and needs no change of pen.
  void move_to(int to_row, int to_column, const Look* looks) {
    if (row == to_row && column == to_column) return;
    std::string step = motion(row, column, to_row, to_column);
    if (row == to_row && column >= 0 && to_column > column && pen) {
      std::string cells;
      int c = column;
      for (; c < to_column && cells.size() <= step.size(); ++c) {
        const Look& look = looks[to_row * kScreenColumns + c];
        if (!shows(*pen, look)) break;
        const Utf8& glyph = glyphs()[look.character];
        cells.append(glyph.bytes, glyph.size);
      }
      if (c == to_column && cells.size() <= step.size()) step = std::move(cells);
    }
    out += step;
    row = to_row;
    column = to_column;
  }
  void put(const Look& look) {
    if (!pen || !shows(*pen, look)) set_pen(look.pen());
    const Utf8& glyph = glyphs()[look.character];
    out.append(glyph.bytes, glyph.size);
    // After the last column the terminal waits to wrap (or stands beyond the page): not known.
    column = column == kLastColumn ? -1 : column + 1;
  }
  // Draws the cells of [from, to) on the row that `shown` and `next` do not agree on.
  void draw_changes(const Look* shown, const Look* next, int at_row, int from, int to) {
    for (int c = from; c < to; ++c) {
      const int i = at_row * kScreenColumns + c;
      if (shown[i] == next[i]) continue;
      move_to(at_row, c, next);
      put(next[i]);
    }
  }
  void continue_with(const Painter& other) {
    out += other.out;
    row = other.row;
    column = other.column;
    pen = other.pen;
  }
};

// Brings every row of the terminal from `shown` to `next`, row by row the shorter of drawing
// each changed cell and drawing up to the blank end of the row and erasing it.
void draw_rows(Painter& painter, const Looks& shown, const Looks& next) {
  for (int row = 0; row < kScreenRows; ++row) {
    const Look* shown_row = &shown[row * kScreenColumns];
    const Look* next_row = &next[row * kScreenColumns];
    int first_change = -1;
    for (int c = 0; c < kScreenColumns && first_change < 0; ++c)
      if (shown_row[c] != next_row[c]) first_change = c;
    if (first_change < 0) continue;

    Painter cells{{}, painter.row, painter.column, painter.pen};
    cells.draw_changes(shown.data(), next.data(), row, first_change, kScreenColumns);

    int blank_end = kScreenColumns;
    while (blank_end > 0 && next_row[blank_end - 1] == kErased) --blank_end;
    int erase_from = -1;
    for (int c = blank_end; c < kScreenColumns && erase_from < 0; ++c)
      if (shown_row[c] != next_row[c]) erase_from = c;
    if (erase_from >= 0) {
      Painter erase{{}, painter.row, painter.column, painter.pen};
      erase.draw_changes(shown.data(), next.data(), row, first_change, erase_from);
      erase.move_to(row, erase_from, next.data());
      erase.pen_for_erase();
      erase.out += "\x1b[K";
      if (erase.out.size() < cells.out.size()) {
        painter.continue_with(erase);
        continue;
      }
    }
    painter.continue_with(cells);
  }
}

}  // namespace

Pen pen_for_attribute(std::uint8_t attribute) { return kPens[attribute]; }

std::string_view glyph_utf8(std::uint8_t code) {
  const Utf8& glyph = glyphs()[code];
  return std::string_view(glyph.bytes, glyph.size);
}

std::string screen_text(const ScreenImage& screen, std::string_view line_end) {
  auto blank = [](std::uint8_t c) { return c == 0x20 || c == 0x00; };
  int last_row = -1;
  for (int row = 0; row < kScreenRows; ++row)
    for (int column = 0; column < kScreenColumns; ++column)
      if (!blank(screen.at(column, row).character)) last_row = row;
  std::string text;
  for (int row = 0; row <= last_row; ++row) {
    int end = kScreenColumns;
    while (end > 0 && blank(screen.at(end - 1, row).character)) --end;
    for (int column = 0; column < end; ++column) {
      const Utf8& glyph = glyphs()[screen.at(column, row).character];
      text.append(glyph.bytes, glyph.size);
    }
    text += line_end;
  }
  return text;
}

std::string small_terminal_notice(TerminalSize size) {
  return "Terminal too small: the PC screen needs 80x25, this one is " +
         std::to_string(size.columns) + "x" + std::to_string(size.rows);
}

std::string ScreenRenderer::draw_notice(TerminalSize size) {
  if (notice_ && size_ == size) return {};  // the notice for this size stands
  Painter painter{{}, -1, -1, pen_};
  painter.pen_for_erase();
  painter.out += kClear;
  std::string notice = small_terminal_notice(size);
  if (static_cast<int>(notice.size()) >= size.columns)
    notice.resize(size.columns > 1 ? static_cast<std::size_t>(size.columns - 1) : 0);
  painter.out += notice;
  shown_.reset();
  notice_ = true;
  size_ = size;
  pen_ = painter.pen;
  cursor_ = {};
  return std::move(painter.out);
}

std::string ScreenRenderer::draw(const ScreenImage& next, TerminalSize size) {
  if (!fits(size)) return draw_notice(size);

  const Looks next_looks = looks_of(next);
  const CursorPosition pc = next.cursor;
  const bool on_page = pc.column < kScreenColumns && pc.row < kScreenRows;
  auto place_cursor = [&](Painter& painter) {
    if (on_page) painter.move_to(pc.row, pc.column, next_looks.data());
  };

  Painter painter{{}, cursor_.row, cursor_.column, pen_};
  const bool whole = !shown_ || size_ != size;
  if (!whole) {
    draw_rows(painter, looks_of(*shown_), next_looks);
    place_cursor(painter);
  }
  // From an erased terminal, when nothing else will do or when that is shorter: at least the
  // erase and every cell that does not look erased.
  std::size_t least = kClear.size();
  for (const Look& look : next_looks) least += look == kErased ? 0 : 1;
  if (whole || painter.out.size() > least) {
    Painter cleared{{}, -1, -1, pen_};
    cleared.pen_for_erase();
    cleared.out += kClear;
    cleared.row = 0;
    cleared.column = 0;
    draw_rows(cleared, erased_looks(), next_looks);
    place_cursor(cleared);
    if (whole || cleared.out.size() < painter.out.size()) painter = std::move(cleared);
  }

  if (on_page == cursor_hidden_) {
    painter.out += on_page ? "\x1b[?25h" : "\x1b[?25l";
    cursor_hidden_ = !on_page;
  }
  shown_ = next;
  notice_ = false;
  size_ = size;
  cursor_ = {painter.row, painter.column};
  pen_ = painter.pen;
  return std::move(painter.out);
}

std::string ScreenRenderer::finish(const ScreenImage& last, TerminalSize size) {
  std::string out;
  if (!fits(size)) {
    Painter painter{{}, -1, -1, pen_};
    painter.set_pen(Pen{});
    out = painter.out;
    out += kClear;
    out += screen_text(last, "\r\n");
  } else {
    out = draw(last, size);
    Painter painter{{}, cursor_.row, cursor_.column, pen_};
    painter.set_pen(Pen{});
    if (painter.row != kLastRow) painter.move_to(kLastRow, 0, erased_looks().data());
    painter.out += "\r\n";
    out += painter.out;
  }
  out += "\x1b[?25h";
  cursor_hidden_ = false;
  shown_.reset();
  size_.reset();
  notice_ = false;
  cursor_ = {};
  pen_ = Pen{};
  return out;
}

}  // namespace farlim
