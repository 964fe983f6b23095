#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/terminal/key_decoder.h"

namespace farlim {
namespace {

using Keys = std::vector<KeyWord>;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Keys drain(KeyDecoder& decoder) {
  Keys keys;
  while (auto key = decoder.next()) keys.push_back(*key);
  return keys;
}

// Feeds the input in one piece, then flushes, as at the end of piped input.
Keys decode(std::string_view input) {
  KeyDecoder decoder;
  decoder.feed(bytes_of(input));
  decoder.flush();
  EXPECT_FALSE(decoder.holding());
  return drain(decoder);
}

// The same, one byte a feed.
Keys decode_bytewise(std::string_view input) {
  KeyDecoder decoder;
  for (std::size_t i = 0; i < input.size(); ++i) decoder.feed(bytes_of(input.substr(i, 1)));
  decoder.flush();
  return drain(decoder);
}

struct Case {
  std::string input;
  Keys keys;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(decode(c.input), c.keys);
    EXPECT_EQ(decode_bytewise(c.input), c.keys);
  }
}

TEST(KeyDecoder, PrintableAsciiWithUsScanCodes) {
  expect_cases({
      {"a", {0x1E61}}, {"A", {0x1E41}}, {"z", {0x2C7A}}, {"M", {0x324D}}, {"q", {0x1071}},
      {"1", {0x0231}}, {"9", {0x0A39}}, {"0", {0x0B30}}, {"!", {0x0221}}, {"@", {0x0340}},
      {"(", {0x0A28}}, {")", {0x0B29}}, {" ", {0x3920}}, {"-", {0x0C2D}}, {"_", {0x0C5F}},
      {"=", {0x0D3D}}, {"+", {0x0D2B}}, {"[", {0x1A5B}}, {"{", {0x1A7B}}, {"]", {0x1B5D}},
      {"}", {0x1B7D}}, {";", {0x273B}}, {":", {0x273A}}, {"'", {0x2827}}, {"\"", {0x2822}},
      {"`", {0x2960}}, {"~", {0x297E}}, {"\\", {0x2B5C}}, {"|", {0x2B7C}}, {",", {0x332C}},
      {"<", {0x333C}}, {".", {0x342E}}, {">", {0x343E}}, {"/", {0x352F}}, {"?", {0x353F}},
  });
}

TEST(KeyDecoder, EveryPrintableCharacterHasAScanCode) {
  for (int c = 0x20; c <= 0x7E; ++c) {
    Keys keys = decode(std::string(1, static_cast<char>(c)));
    ASSERT_EQ(keys.size(), 1u) << c;
    EXPECT_EQ(keys[0] & 0xFF, c);
    EXPECT_NE(keys[0] >> 8, 0) << c;
  }
}

TEST(KeyDecoder, ControlCharacters) {
  expect_cases({
      {"\r", {0x1C0D}}, {"\n", {0x1C0A}}, {"\t", {0x0F09}}, {"\x1B[Z", {0x0F00}},
      {"\x7F", {0x0E08}}, {"\x08", {0x0E08}}, {"\x03", {0x0000}}, {"\x01", {0x1E01}},
      {"\x02", {0x3002}}, {"\x11", {0x1011}}, {"\x1A", {0x2C1A}},
      // No key word: NUL and the controls past Ctrl-Z other than ESC.
      {std::string(1, '\0'), {}}, {"\x1C\x1D\x1E\x1F", {}},
  });
}

TEST(KeyDecoder, EscapeAndAltKeys) {
  expect_cases({
      {"\x1B", {0x011B}}, {"\x1Bq", {0x1000}}, {"\x1BQ", {0x1000}}, {"\x1Bm", {0x3200}},
      {"\x1B" "a", {0x1E00}}, {"\x1Bo", {0x1800}}, {"\x1B" "1", {0x7800}},
      {"\x1B" "9", {0x8000}}, {"\x1B" "0", {0x8100}}, {"\x1B-", {0x8200}},
      {"\x1B=", {0x8300}},
      // ESC before a byte that starts nothing: Esc, then the byte as itself.
      {"\x1B\r", {0x011B, 0x1C0D}}, {"\x1B,", {0x011B, 0x332C}},
      {"\x1B\x1B", {0x011B, 0x011B}}, {"\x1B\x1B[A", {0x011B, 0x4800}},
      {"\x1B\xC3\xA9", {0x011B, 0x0082}},
  });
}

TEST(KeyDecoder, CursorAndEditingKeys) {
  expect_cases({
      {"\x1B[A", {0x4800}}, {"\x1B[B", {0x5000}}, {"\x1B[C", {0x4D00}}, {"\x1B[D", {0x4B00}},
      {"\x1BOA", {0x4800}}, {"\x1BOB", {0x5000}}, {"\x1BOC", {0x4D00}}, {"\x1BOD", {0x4B00}},
      {"\x1B[H", {0x4700}}, {"\x1B[1~", {0x4700}}, {"\x1BOH", {0x4700}},
      {"\x1B[F", {0x4F00}}, {"\x1B[4~", {0x4F00}}, {"\x1BOF", {0x4F00}},
      {"\x1B[7~", {0x4700}}, {"\x1B[8~", {0x4F00}},
      {"\x1B[2~", {0x5200}}, {"\x1B[3~", {0x5300}}, {"\x1B[5~", {0x4900}},
      {"\x1B[6~", {0x5100}},
  });
}

TEST(KeyDecoder, FunctionKeys) {
  expect_cases({
      {"\x1BOP", {0x3B00}}, {"\x1BOQ", {0x3C00}}, {"\x1BOR", {0x3D00}}, {"\x1BOS", {0x3E00}},
      {"\x1B[11~", {0x3B00}}, {"\x1B[12~", {0x3C00}}, {"\x1B[13~", {0x3D00}},
      {"\x1B[14~", {0x3E00}}, {"\x1B[15~", {0x3F00}}, {"\x1B[17~", {0x4000}},
      {"\x1B[18~", {0x4100}}, {"\x1B[19~", {0x4200}}, {"\x1B[20~", {0x4300}},
      {"\x1B[21~", {0x4400}},
      // The Linux console's F1-F5.
      {"\x1B[[A", {0x3B00}}, {"\x1B[[E", {0x3F00}},
  });
}

TEST(KeyDecoder, XtermModifiers) {
  expect_cases({
      {"\x1B[1;2P", {0x5400}}, {"\x1B[1;2S", {0x5700}}, {"\x1B[15;2~", {0x5800}},
      {"\x1B[21;2~", {0x5D00}}, {"\x1B[1;5P", {0x5E00}}, {"\x1B[15;5~", {0x6200}},
      {"\x1B[21;5~", {0x6700}}, {"\x1B[1;3P", {0x6800}}, {"\x1B[1;3Q", {0x6900}},
      {"\x1B[21;3~", {0x7100}}, {"\x1BO1;2P", {0x5400}}, {"\x1B[12;5~", {0x5F00}},
      {"\x1B[1;5D", {0x7300}}, {"\x1B[1;5C", {0x7400}}, {"\x1B[1;5F", {0x7500}},
      {"\x1B[4;5~", {0x7500}}, {"\x1B[6;5~", {0x7600}}, {"\x1B[1;5H", {0x7700}},
      {"\x1B[5;5~", {0x8400}},
      // Shift with a cursor key is the key itself.
      {"\x1B[1;2A", {0x4800}}, {"\x1B[1;2D", {0x4B00}}, {"\x1B[3;2~", {0x5300}},
      {"\x1B[1;2H", {0x4700}},
      // Combinations that have no key word on the PC.
      {"\x1B[1;5A", {}}, {"\x1B[1;5B", {}}, {"\x1B[2;5~", {}}, {"\x1B[3;5~", {}},
      {"\x1B[1;3A", {}}, {"\x1B[5;3~", {}}, {"\x1B[1;6P", {}}, {"\x1B[1;4D", {}},
      {"\x1B[15;7~", {}},
  });
}

TEST(KeyDecoder, Utf8CharactersOfCodePage437) {
  expect_cases({
      {"é", {0x0082}}, {"░", {0x00B0}}, {"←", {0x001B}}, {"☺", {0x0001}}, {"⌂", {0x007F}},
      {"ß", {0x00E1}}, {"\u00A0", {0x00FF}}, {"aé b", {0x1E61, 0x0082, 0x3920, 0x3062}},
  });
}

TEST(KeyDecoder, DroppedInput) {
  expect_cases({
      // Characters that code page 437 lacks, and malformed UTF-8.
      {"€x", {0x2D78}}, {"😀", {}}, {"\x80x", {0x2D78}}, {"\xC3x", {0x2D78}},
      {"\xC0\xA9", {}}, {"\xE0\x80\x80", {}}, {"\xED\xA0\x80", {}}, {"\xF5\x80", {}},
      {"\xFF", {}}, {"\xE2\x96", {}},
      // Unknown escape sequences are consumed whole.
      {"\x1B[99~x", {0x2D78}}, {"\x1B[1;2;3Ax", {0x2D78}}, {"\x1B[?1hx", {0x2D78}},
      {"\x1BOxy", {0x1579}}, {"\x1B[2Ax", {0x2D78}}, {"\x1B[~x", {0x2D78}},
      {"\x1B[1;5Zx", {0x2D78}}, {"\x1B[[Zx", {0x2D78}},
      {"\x1B[" + std::string(100, '1') + "~x", {0x2D78}},
  });
}

TEST(KeyDecoder, BrokenOffSequencesAreTyping) {
  expect_cases({
      // Nothing followed: Esc and the bytes as typed; ESC O alone is Alt-O.
      {"\x1B[", {0x011B, 0x1A5B}}, {"\x1B[1;", {0x011B, 0x1A5B, 0x0231, 0x273B}},
      {"\x1BO", {0x1800}}, {"\x1B[[", {0x011B, 0x1A5B, 0x1A5B}},
      // A control byte breaks the sequence off and is decoded itself.
      {"\x1B[\r", {0x011B, 0x1A5B, 0x1C0D}}, {"\x1BO\x1B[A", {0x1800, 0x4800}},
      // Too long to be a key: dropped.
      {"\x1B[" + std::string(100, '1'), {}},
  });
}

TEST(KeyDecoder, LoneEscapeIsHeldUntilFlush) {
  KeyDecoder decoder;
  decoder.feed(bytes_of("a\x1B"));
  EXPECT_TRUE(decoder.holding());
  EXPECT_EQ(decoder.next(), KeyWord{0x1E61});
  EXPECT_TRUE(decoder.empty());
  decoder.flush();
  EXPECT_FALSE(decoder.holding());
  EXPECT_EQ(decoder.next(), KeyWord{0x011B});
  EXPECT_EQ(decoder.next(), std::nullopt);
  // After the flush the next bytes are plain keys again, not the rest of a sequence.
  decoder.feed(bytes_of("[A"));
  EXPECT_EQ(drain(decoder), (Keys{0x1A5B, 0x1E41}));
  decoder.flush();
  EXPECT_TRUE(decoder.empty());
}

TEST(KeyDecoder, PartialSequencesWaitForTheirRest) {
  for (std::string_view head : {"\x1B", "\x1B[", "\x1B[1", "\x1B[1;", "\x1B[1;5", "\xE2\x96"}) {
    KeyDecoder decoder;
    decoder.feed(bytes_of(head));
    EXPECT_TRUE(decoder.holding()) << testing::PrintToString(std::string(head));
    EXPECT_TRUE(decoder.empty());
  }
}

TEST(KeyDecoder, AnySplitOfTheInputGivesTheSameKeys) {
  const std::string input =
      "a\x1B[A\x1BOP\x1B[15;5~\x1Bq\x1B\r\xC3\xA9\xE2\x96\x91\x1B[1;5D\x1B[Z\x03\x1B[99~z";
  const Keys expected = {0x1E61, 0x4800, 0x3B00, 0x6200, 0x1000, 0x011B, 0x1C0D, 0x0082,
                         0x00B0, 0x7300, 0x0F00, 0x0000, 0x2C7A};
  EXPECT_EQ(decode(input), expected);
  EXPECT_EQ(decode_bytewise(input), expected);
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    KeyDecoder decoder;
    decoder.feed(bytes_of(std::string_view(input).substr(0, cut)));
    decoder.feed(bytes_of(std::string_view(input).substr(cut)));
    decoder.flush();
    EXPECT_EQ(drain(decoder), expected) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace farlim
