/*
 * Converts between code page 437 and Unicode through one table indexed by character code, and
 * encodes code points as UTF-8. Going back to a code, printable ASCII maps to itself and other
 * glyphs are found by a linear search. Control code points are refused before that search.
 */
#include "platform/pc/cp437.h"

namespace farlim {
namespace {

// Sixteen codes a row, 00h to FFh. 00h is a blank; FFh is the no-break space.
constexpr char32_t kGlyphs[] =
    U" ☺☻♥♦♣♠•◘○◙♂♀♪♫☼"
    U"►◄↕‼¶§▬↨↑↓→←∟↔▲▼"
    U" !\"#$%&'()*+,-./"
    U"0123456789:;<=>?"
    U"@ABCDEFGHIJKLMNO"
    U"PQRSTUVWXYZ[\\]^_"
    U"`abcdefghijklmno"
    U"pqrstuvwxyz{|}~⌂"
    U"ÇüéâäàåçêëèïîìÄÅ"
    U"ÉæÆôöòûùÿÖÜ¢£¥₧ƒ"
    U"áíóúñÑªº¿⌐¬½¼¡«»"
    U"░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
    U"└┴┬├─┼╞╟╚╔╩╦╠═╬╧"
    U"╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    U"αßΓπΣσµτΦΘΩδ∞φε∩"
    U"≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";
// The extra element is the literal's terminating null; a dropped glyph would shift every later
// code.
static_assert(sizeof kGlyphs / sizeof kGlyphs[0] == 256 + 1, "one glyph for each code");

}  // namespace

char32_t cp437_to_unicode(std::uint8_t code) { return kGlyphs[code]; }

std::optional<std::uint8_t> unicode_to_cp437(char32_t code_point) {
  if (code_point < 0x20 || code_point == 0x7F) return std::nullopt;
  if (code_point < 0x7F) return static_cast<std::uint8_t>(code_point);
  // Code 0 is left out: its blank is U+0020, which has already returned 20h.
  for (unsigned code = 1; code < 256; ++code) {
    if (kGlyphs[code] == code_point) return static_cast<std::uint8_t>(code);
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    code_point = 0xFFFD;
  }
  auto put = [&out](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    // U+00E9 gives C0h | 3 = C3h, then 80h | 29h = A9h.
    put(0xC0 | code_point >> 6);
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    put(0xE0 | code_point >> 12);
    put(0x80 | (code_point >> 6 & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | code_point >> 18);
    put(0x80 | (code_point >> 12 & 0x3F));
    put(0x80 | (code_point >> 6 & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
}

}  // namespace farlim
