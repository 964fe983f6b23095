// Code page 437, the IBM PC character set, and its Unicode glyphs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace farlim {

// The glyph the PC shows for a character code; 00h is shown as a blank (U+0020).
char32_t cp437_to_unicode(std::uint8_t code);

// The character code whose glyph is the code point: 20h-7Eh are themselves, and the glyphs of
// 01h-1Fh, 7Fh and 80h-FFh give their codes. Control code points and others give nothing.
std::optional<std::uint8_t> unicode_to_cp437(char32_t code_point);

// Appends the code point in UTF-8; one that is no Unicode scalar value appends U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace farlim
