// A picture of the PC's text screen as farlim1 leaves it in a screen dump (FARLIM_SCREEN_DUMP):
// an SVG of the 80x25 cells in a monospace font, light on dark, for the README. The same dump
// gives the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pc/cp437.h"

namespace farlim::testing {

inline constexpr int kPictureColumns = 80;
inline constexpr int kPictureRows = 25;
// Character and attribute of every cell, then the cursor's column and row.
inline constexpr std::size_t kScreenDumpBytes = kPictureColumns * kPictureRows * 2 + 2;

namespace picture_detail {

// Lengths in tenths of a pixel, so that every number is written the same way everywhere.
constexpr int kMargin = 160;
constexpr int kCellWidth = 96;   // 0.6 em of a 16 px font, a monospace font's advance
constexpr int kCellHeight = 200;
constexpr int kBaseline = 150;   // below the top of a cell
constexpr int kWidth = 2 * kMargin + kPictureColumns * kCellWidth;
constexpr int kHeight = 2 * kMargin + kPictureRows * kCellHeight;

// The PC's sixteen colours, toned for a dark page: 07h is the page's text colour, 0Fh white.
constexpr std::array<std::string_view, 16> kColours = {
    "#0d1117", "#3b6fd6", "#3fa34d", "#2aa9b8", "#d0453f", "#b35dc9", "#c9963a", "#c9d1d9",
    "#6e7681", "#79a6ff", "#7ee787", "#76e3ea", "#ff7b72", "#e5a1f0", "#f2cc60", "#ffffff"};
constexpr std::uint8_t kTextColour = 0x07;
constexpr std::string_view kFrameColour = "#30363d";

inline std::string tenths(int value) {
  std::string text = std::to_string(value / 10);
  if (value % 10 != 0) text += "." + std::to_string(value % 10);
  return text;
}

inline void append_escaped(std::string& out, char32_t glyph) {
  switch (glyph) {
    case U'&': out += "&amp;"; return;
    case U'<': out += "&lt;"; return;
    case U'>': out += "&gt;"; return;
    default: append_utf8(out, glyph);
  }
}

}  // namespace picture_detail

// The SVG of a screen dump, titled for readers who cannot see it; none when the dump is not
// 4,002 bytes.
inline std::optional<std::string> screen_picture(std::string_view dump, std::string_view title) {
  using namespace picture_detail;
  if (dump.size() != kScreenDumpBytes) return std::nullopt;
  // Byte 0 of a cell is its character, byte 1 its attribute.
  const auto cell_byte = [&](int row, int column, int byte) {
    return static_cast<std::uint8_t>(
        dump[static_cast<std::size_t>((row * kPictureColumns + column) * 2 + byte)]);
  };
  const auto character = [&](int row, int column) { return cell_byte(row, column, 0); };
  const auto attribute = [&](int row, int column) { return cell_byte(row, column, 1); };
  const auto x_of = [](int column) { return tenths(kMargin + column * kCellWidth); };
  const auto top_of = [](int row) { return kMargin + row * kCellHeight; };

  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + tenths(kWidth) +
                    "\" height=\"" + tenths(kHeight) + "\" viewBox=\"0 0 " + tenths(kWidth) +
                    " " + tenths(kHeight) + "\" role=\"img\">\n<title>";
  for (const char c : title) {
    if (c == '&' || c == '<' || c == '>') {
      append_escaped(svg, static_cast<char32_t>(c));
    } else {
      svg.push_back(c);  // UTF-8 passes as it is
    }
  }
  svg += "</title>\n<rect x=\"0.5\" y=\"0.5\" width=\"" + tenths(kWidth - 10) + "\" height=\"" +
         tenths(kHeight - 10) + "\" rx=\"8\" fill=\"" + std::string(kColours[0]) +
         "\" stroke=\"" + std::string(kFrameColour) + "\"/>\n";

  // Backgrounds other than black, one rectangle per run of a colour.
  for (int row = 0; row < kPictureRows; ++row) {
    for (int column = 0; column < kPictureColumns;) {
      const std::uint8_t background = (attribute(row, column) >> 4) & 0x07;
      int end = column + 1;
      while (end < kPictureColumns && ((attribute(row, end) >> 4) & 0x07) == background) ++end;
      if (background != 0)
        svg += "<rect x=\"" + x_of(column) + "\" y=\"" + tenths(top_of(row)) + "\" width=\"" +
               tenths((end - column) * kCellWidth) + "\" height=\"" + tenths(kCellHeight) +
               "\" fill=\"" + std::string(kColours[background]) + "\"/>\n";
      column = end;
    }
  }

  // The characters: one text per run of a foreground colour, its blank ends left out, each
  // stretched to its cells so that no font can shift a column.
  svg += "<g font-family=\"'DejaVu Sans Mono', 'Cascadia Mono', Consolas, Menlo, "
         "'Liberation Mono', monospace\" font-size=\"16\" fill=\"" +
         std::string(kColours[kTextColour]) +
         "\" xml:space=\"preserve\" style=\"white-space:pre\">\n";
  const auto blank = [&](int row, int column) {
    const std::uint8_t c = character(row, column);
    return c == 0x00 || c == 0x20 || c == 0xFF;
  };
  for (int row = 0; row < kPictureRows; ++row) {
    for (int column = 0; column < kPictureColumns;) {
      const std::uint8_t foreground = attribute(row, column) & 0x0F;
      int end = column + 1;
      while (end < kPictureColumns && (attribute(row, end) & 0x0F) == foreground) ++end;
      int first = column, last = end;
      while (first < last && blank(row, first)) ++first;
      while (last > first && blank(row, last - 1)) --last;
      if (first < last) {
        svg += "<text x=\"" + x_of(first) + "\" y=\"" + tenths(top_of(row) + kBaseline) +
               "\" textLength=\"" + tenths((last - first) * kCellWidth) + "\"";
        if (foreground != kTextColour) svg += " fill=\"" + std::string(kColours[foreground]) + "\"";
        if (foreground & 0x08) svg += " font-weight=\"bold\"";
        svg += ">";
        for (int cell = first; cell < last; ++cell)
          append_escaped(svg, cp437_to_unicode(character(row, cell)));
        svg += "</text>\n";
      }
      column = end;
    }
  }
  svg += "</g>\n";

  // The cursor, as the PC shows it: a line under its cell.
  const int cursor_column = static_cast<std::uint8_t>(dump[kScreenDumpBytes - 2]);
  const int cursor_row = static_cast<std::uint8_t>(dump[kScreenDumpBytes - 1]);
  if (cursor_column < kPictureColumns && cursor_row < kPictureRows)
    svg += "<rect x=\"" + x_of(cursor_column) + "\" y=\"" +
           tenths(top_of(cursor_row) + kBaseline + 20) + "\" width=\"" + tenths(kCellWidth) +
           "\" height=\"" + tenths(20) + "\" fill=\"" + std::string(kColours[kTextColour]) +
           "\"/>\n";
  svg += "</svg>\n";
  return svg;
}

}  // namespace farlim::testing
