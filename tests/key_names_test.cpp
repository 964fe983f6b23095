#include "views/key_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "platform/pc/us_keyboard.h"

namespace farlim {
namespace {

std::string name_of(KeyWord key) {
  KeyName name;
  name.fill('\0');  // a position that no rule sets would stay NUL
  key_name(key, name);
  return std::string(name.begin(), name.end());
}

struct NamedKey {
  KeyWord key;
  const char* name;  // exactly four characters
};

// Each row of both naming tables, and the edges between them.
constexpr NamedKey named_keys[] = {
    // character keys
    {0x0061, "a   "}, {0x1E61, "a   "}, {0x2C7A, "z   "}, {0x1E41, "A   "},
    {0x0021, "!   "}, {0x007E, "~   "},
    {0x3920, "SPAC"}, {0x0020, "SPAC"}, {0x1C20, "SPAC"},
    {0x0E7F, "^\x1B  "},
    {0x0C1F, "^-  "},
    {0x071E, "^6  "},
    {0x1C0D, "CR  "}, {0x320D, "CR  "},
    {0x1E01, "^A  "}, {0x1C0A, "^J  "}, {0x011B, "^[  "}, {0x0E08, "^H  "},
    {0x0F09, "^I  "}, {0x2C1A, "^Z  "}, {0x2B1C, "^\\  "}, {0x1B1D, "^]  "},
    {0x0080, "\x80   "}, {0x00E1, "\xE1   "}, {0x35FF, "\xFF   "},
    // extended keys
    {0x0300, "^2  "},
    {0x0F00, " \x1B  "},
    {0x1000, "~Q  "}, {0x1E00, "~A  "}, {0x3200, "~M  "}, {0x1A00, "~   "}, {0x1D00, "~   "},
    {0x2700, "~   "}, {0x2B00, "~   "}, {0x2C00, "~Z  "},
    {0x4700, "HOME"}, {0x4800, "\x18   "}, {0x4900, "PGUP"}, {0x4A00, "PAUS"},
    {0x4B00, "\x1B   "}, {0x4C00, "FILL"}, {0x4D00, "\x1A   "}, {0x4E00, "NOTR"},
    {0x4F00, "END "}, {0x5000, "\x19   "}, {0x5100, "PGDN"}, {0x5200, "INS "}, {0x5300, "DEL "},
    {0x3B00, " F1 "}, {0x4400, " F10"},
    {0x5400, "\\F1 "}, {0x5D00, "\\F10"}, {0x5E00, "^F1 "}, {0x6700, "^F10"},
    {0x6800, "~F1 "}, {0x7100, "~F10"},
    {0x7200, "^PSC"}, {0x7300, "^<--"}, {0x7400, "^-->"}, {0x7500, "^END"}, {0x7600, "^PGD"},
    {0x7700, "^HOM"},
    {0x7800, "~1  "}, {0x8100, "~0  "}, {0x8200, "~-  "}, {0x8300, "~=  "},
    {0x8400, "^PGU"},
    {0x3300, "UNK "}, {0x3A00, "UNK "}, {0x4500, "UNK "}, {0x4600, "UNK "},
    {0x8500, "UNK "}, {0xFF00, "UNK "},
    // below the Alt-letter row: "~" and blanks, like the row's keys without a letter
    {0x0000, "~   "}, {0x0100, "~   "}, {0x0200, "~   "}, {0x0400, "~   "}, {0x0E00, "~   "},
};

TEST(KeyNames, NamesEachKindOfKey) {
  for (const NamedKey& named : named_keys)
    EXPECT_EQ(name_of(named.key), std::string(named.name, 4)) << std::hex << "key " << named.key;
}

// Every Alt-letter, scan codes 10h to 32h: "~", the entry of the Alt-letter row for the scan
// code, and two blanks; the row's blanks stand for the keys without a letter (1Ah-1Dh, 27h-2Bh).
// Each letter is the one that the US keyboard has at that scan code.
TEST(KeyNames, NamesEveryAltLetterByItsRow) {
  constexpr std::string_view alt_letter_row = "QWERTYUIOP    ASDFGHJKL     ZXCVBNM";
  ASSERT_EQ(alt_letter_row.size(), 0x32u - 0x10u + 1u);
  for (unsigned scan = 0x10; scan <= 0x32; ++scan) {
    char trace[16];
    std::snprintf(trace, sizeof trace, "scan %02Xh", scan);
    SCOPED_TRACE(trace);
    const char letter = alt_letter_row[scan - 0x10];
    const std::string expected = {'~', letter, ' ', ' '};
    EXPECT_EQ(name_of(key_word(static_cast<std::uint8_t>(scan), 0)), expected);
    if (letter != ' ') {
      EXPECT_EQ(scan_code(us_key_word(static_cast<unsigned char>(letter))), scan);
    }
  }
}

bool producible(unsigned char c) {
  // Blanks, the arrows 18h-1Bh, printable ASCII and the characters above 7Fh.
  return c == ' ' || (c >= 0x18 && c <= 0x1B) || (c >= 0x21 && c <= 0x7E) || c >= 0x80;
}

TEST(KeyNames, EveryKeyWordGetsFourProducibleCharacters) {
  for (unsigned key = 0; key <= 0xFFFF; ++key) {
    const std::string name = name_of(static_cast<KeyWord>(key));
    for (unsigned char c : name)
      ASSERT_TRUE(producible(c)) << std::hex << "key " << key << " character " << unsigned(c);
    // A character key is named by its character code alone.
    if ((key & 0xFF) != 0) {
      ASSERT_EQ(name, name_of(static_cast<KeyWord>(key & 0xFF))) << std::hex << "key " << key;
    }
  }
}

TEST(KeyNames, CharacterKeysHaveDistinctNames) {
  std::set<std::string> names;
  for (unsigned c = 1; c <= 0xFF; ++c) names.insert(name_of(static_cast<KeyWord>(c)));
  EXPECT_EQ(names.size(), 255u);
}

}  // namespace
}  // namespace farlim
