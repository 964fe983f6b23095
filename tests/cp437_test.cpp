#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/pc/cp437.h"

namespace farlim {
namespace {

TEST(Cp437, EveryCodeHasItsOwnGlyphThatMapsBack) {
  std::set<char32_t> glyphs;
  for (unsigned code = 1; code < 256; ++code) {
    char32_t glyph = cp437_to_unicode(static_cast<std::uint8_t>(code));
    EXPECT_GE(glyph, U' ') << code;
    EXPECT_NE(glyph, U'\x7F') << code;
    glyphs.insert(glyph);
    EXPECT_EQ(unicode_to_cp437(glyph), code) << code;
  }
  EXPECT_EQ(glyphs.size(), 255u);
  // 00h shows as a blank, and the blank is typed as 20h.
  EXPECT_EQ(cp437_to_unicode(0x00), U' ');
}

TEST(Cp437, KnownGlyphs) {
  struct Case {
    std::uint8_t code;
    char32_t glyph;
  };
  for (Case c : {Case{0x01, U'☺'}, {0x0F, U'☼'}, {0x18, U'↑'}, {0x19, U'↓'}, {0x1A, U'→'},
                 {0x1B, U'←'}, {0x1F, U'▼'}, {0x41, U'A'}, {0x7F, U'⌂'}, {0x80, U'Ç'},
                 {0x82, U'é'}, {0x9E, U'₧'}, {0xB0, U'░'}, {0xC9, U'╔'}, {0xDB, U'█'},
                 {0xE1, U'ß'}, {0xE6, U'µ'}, {0xFE, U'■'}, {0xFF, U'\u00A0'}}) {
    EXPECT_EQ(cp437_to_unicode(c.code), c.glyph) << int(c.code);
  }
}

TEST(Cp437, ControlAndForeignCodePointsHaveNoCode) {
  for (char32_t cp : {U'\0', U'\x01', U'\x1B', U'\x1F', U'\x7F', U'\x80', U'€', U'я', U'😀'}) {
    EXPECT_EQ(unicode_to_cp437(cp), std::nullopt) << static_cast<unsigned>(cp);
  }
}

TEST(Cp437, AppendUtf8) {
  struct Case {
    char32_t cp;
    std::string utf8;
  };
  for (const Case& c : {Case{U'A', "A"}, {U'é', "\xC3\xA9"}, {U'░', "\xE2\x96\x91"},
                        {U'😀', "\xF0\x9F\x98\x80"}, {0xD800, "\xEF\xBF\xBD"},
                        {0x110000, "\xEF\xBF\xBD"}}) {
    std::string out = "x";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.utf8) << static_cast<unsigned>(c.cp);
  }
}

}  // namespace
}  // namespace farlim
