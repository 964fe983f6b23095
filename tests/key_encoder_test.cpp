#include "platform/terminal/key_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pc/cp437.h"
#include "platform/terminal/key_decoder.h"
#include "platform/terminal/terminfo_keys.h"
#include "tests/support/terminfo_entries.h"

namespace farlim {
namespace {

std::string encoded(KeyWord key, const TerminalKeys* terminal = nullptr) {
  std::string out;
  encode_key(key, terminal, out);
  return out;
}

std::vector<DecodedInput> decoded(std::string_view bytes, const TerminalKeys* terminal) {
  KeyDecoder decoder(terminal);
  decoder.feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  decoder.flush();
  std::vector<DecodedInput> found;
  while (auto input = decoder.next_input()) found.push_back(*input);
  return found;
}

struct Case {
  KeyWord key;
  std::string bytes;
};

void expect_cases(const std::vector<Case>& cases, const TerminalKeys* terminal = nullptr) {
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.key);
    std::string out = "before";  // appended to, never replaced
    encode_key(c.key, terminal, out);
    EXPECT_EQ(out, "before" + c.bytes);
  }
}

TEST(KeyEncoder, CharactersAsTyped) {
  expect_cases({
      {0x1E61, "a"}, {0x0061, "a"}, {0x3920, " "}, {0x297E, "~"}, {0x0D3D, "="},
      {0x1C0D, "\r"}, {0x1C0A, "\n"}, {0x0F09, "\t"}, {0x011B, "\x1B"}, {0x0E08, "\x7F"},
      {0x0000, "\x03"}, {0x1E01, "\x01"}, {0x2308, "\x08"}, {0x2B1C, "\x1C"},
      {0x0082, "é"}, {0x1282, "é"}, {0x00B0, "░"}, {0x00FF, "\u00A0"},
      // A control character is its byte whatever the scan code, also where the decoder gave it
      // for a glyph typed in UTF-8 (☺ 0001h, ← 001Bh); 7Fh is sent as nothing.
      {0x0001, "\x01"}, {0x001B, "\x1B"}, {0x000D, "\r"}, {0x007F, ""},
      // Ctrl-Backspace: no terminal sends it.
      {0x0E7F, ""},
  });
}

TEST(KeyEncoder, ExtendedKeysAsXtermSendsThem) {
  expect_cases({
      {0x3B00, "\x1BOP"}, {0x3E00, "\x1BOS"}, {0x3F00, "\x1B[15~"}, {0x4400, "\x1B[21~"},
      {0x4700, "\x1B[H"}, {0x4F00, "\x1B[F"}, {0x5200, "\x1B[2~"}, {0x5300, "\x1B[3~"},
      {0x4900, "\x1B[5~"}, {0x5100, "\x1B[6~"}, {0x4800, "\x1B[A"}, {0x5000, "\x1B[B"},
      {0x4D00, "\x1B[C"}, {0x4B00, "\x1B[D"}, {0x0F00, "\x1B[Z"},
      {0x5400, "\x1B[1;2P"}, {0x5D00, "\x1B[21;2~"}, {0x5E00, "\x1B[1;5P"},
      {0x6200, "\x1B[15;5~"}, {0x6700, "\x1B[21;5~"}, {0x6800, "\x1B[1;3P"},
      {0x7100, "\x1B[21;3~"}, {0x7300, "\x1B[1;5D"}, {0x7400, "\x1B[1;5C"},
      {0x7500, "\x1B[1;5F"}, {0x7600, "\x1B[6;5~"}, {0x7700, "\x1B[1;5H"},
      {0x8400, "\x1B[5;5~"},
      {0x1000, "\x1Bq"}, {0x1E00, "\x1B" "a"}, {0x3200, "\x1Bm"}, {0x7800, "\x1B" "1"},
      {0x8100, "\x1B" "0"}, {0x8200, "\x1B-"}, {0x8300, "\x1B="},
      // Keys that no terminal sends: Ctrl-2, Alt with no letter, the keypad's middle keys,
      // Ctrl-PrtSc, F11 and F12, scan codes past the keyboard's.
      {0x0300, ""}, {0x1A00, ""}, {0x2B00, ""}, {0x4A00, ""}, {0x4C00, ""}, {0x4E00, ""},
      {0x7200, ""}, {0x8500, ""}, {0x8600, ""}, {0xFF00, ""}, {0x0100, ""},
  });
}

TEST(KeyEncoder, UnmodifiedKeysAsTheTerminalsEntryGivesThem) {
  TerminalKeys linux_console;
  const auto set = [&](TerminalKey key, std::string sequence) {
    linux_console.sequences[static_cast<std::size_t>(key)] = std::move(sequence);
  };
  set(TerminalKey::f1, "\x1B[[A");
  set(TerminalKey::home, "\x1B[1~");
  set(TerminalKey::back_tab, "\x1B\t");
  set(TerminalKey::del, "\x7F");     // no ESC: not the terminal's Del to us
  set(TerminalKey::end, "\x1B[1~");  // Home's already
  expect_cases({{0x3B00, "\x1B[[A"}, {0x4700, "\x1B[1~"}, {0x0F00, "\x1B\t"},
                // Modified, or not in the entry: xterm's.
                {0x5400, "\x1B[1;2P"}, {0x7700, "\x1B[1;5H"}, {0x4800, "\x1B[A"},
                {0x5300, "\x1B[3~"}, {0x4F00, "\x1B[F"}},
               &linux_console);
}

// Every key word that some input decodes to, found by decoding inputs of every form the
// decoder knows: each byte, ESC and each byte, each UTF-8 character of the Basic Multilingual
// Plane, ESC [ and ESC O with parameters and each final, ESC [ [ and each final.
std::vector<bool> decodable_key_words(const TerminalKeys* terminal) {
  std::vector<bool> decodable(0x10000);
  KeyDecoder decoder(terminal);
  const auto take = [&](std::string_view input) {
    decoder.feed({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
    decoder.flush();
    while (auto key = decoder.next()) decodable[*key] = true;
  };
  for (int b = 0; b < 256; ++b) {
    take(std::string(1, static_cast<char>(b)));
    take("\x1B" + std::string(1, static_cast<char>(b)));
    take("\x1B[[" + std::string(1, static_cast<char>(b)));
  }
  for (char32_t code_point = 0x80; code_point < 0x10000; ++code_point) {
    if (code_point >= 0xD800 && code_point <= 0xDFFF) continue;
    std::string utf8;
    append_utf8(utf8, code_point);
    take(utf8);
  }
  for (const char* introducer : {"\x1B[", "\x1BO"}) {
    for (int number = 0; number <= 30; ++number) {
      for (int modifier = 0; modifier <= 8; ++modifier) {
        std::string parameters = number == 0 ? "" : std::to_string(number);
        if (modifier != 0) parameters += ";" + std::to_string(modifier);
        for (int final_byte = 0x24; final_byte <= 0x7E; ++final_byte)
          take(introducer + parameters + static_cast<char>(final_byte));
      }
    }
  }
  return decodable;
}

bool same_slot(KeyWord a, KeyWord b) {
  return char_code(a) != 0 ? char_code(a) == char_code(b)
                           : char_code(b) == 0 && scan_code(a) == scan_code(b);
}

// Each key word that the decoder gives is encoded into bytes that decode to it alone, but the
// controls that it gives for glyphs typed in UTF-8 (01h-1Fh and 7Fh with scan code 0): they go
// out as control bytes, as the other control characters do. These and every other key word are
// encoded into nothing; into bytes of a key word with the same slot (a
// character with another scan code: 'a' 0061h is sent as "a", which is 1E61h); into 03h, the
// terminal's Ctrl-C, which is Ctrl-Break to the key table; or into 1Ch-1Fh, which a terminal
// sends for Ctrl-\ ... Ctrl-_ and the key table has no key word for.
void expect_round_trips(const TerminalKeys* terminal) {
  const std::vector<bool> decodable = decodable_key_words(terminal);
  int round_trips = 0;
  for (unsigned word = 0; word < 0x10000; ++word) {
    const auto key = static_cast<KeyWord>(word);
    SCOPED_TRACE(::testing::Message() << std::hex << word);
    const std::string bytes = encoded(key, terminal);
    const std::vector<DecodedInput> found = decoded(bytes, terminal);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    const bool glyph_control =
        scan_code(key) == 0 && ((char_code(key) >= 0x01 && char_code(key) <= 0x1F) ||
                                char_code(key) == 0x7F);
    if (decodable[word] && !glyph_control) {
      ++round_trips;
      ASSERT_EQ(found, (std::vector<DecodedInput>{{DecodedInput::Kind::key, key, size}}));
    } else if (!bytes.empty()) {
      const bool dropped_control = bytes.size() == 1 && bytes[0] >= 0x1C && bytes[0] <= 0x1F;
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].bytes, size);
      if (dropped_control) {
        EXPECT_EQ(found[0].kind, DecodedInput::Kind::no_key);
      } else if (bytes == "\x03") {
        EXPECT_EQ(found[0], (DecodedInput{DecodedInput::Kind::key, 0x0000, 1}));
      } else {
        EXPECT_EQ(found[0].kind, DecodedInput::Kind::key);
        EXPECT_TRUE(same_slot(key, found[0].key)) << std::hex << found[0].key;
      }
    }
  }
  // 95 printable characters; Enter, Ctrl-Enter, Tab, Backspace, Esc, Ctrl-Break and the 21
  // other Ctrl-letters; 128 glyphs (80h-FFh); Shift-Tab, 26 Alt-letters, 12 Alt-digits, 40
  // function keys, 10 cursor keys and 6 Ctrl-cursor keys.
  EXPECT_EQ(round_trips, 95 + 27 + 128 + 95);
}

TEST(KeyEncoder, EveryDecodableKeyWordComesBack) { expect_round_trips(nullptr); }

TEST(KeyEncoder, EveryDecodableKeyWordComesBackUnderEachTerminal) {
  for (std::string_view name : testing::kTerminals) {
    SCOPED_TRACE(name);
    const std::optional<TerminalKeys> terminal = terminfo_keys(name);
    ASSERT_TRUE(terminal) << "no terminfo entry: run scripts/setup.sh";
    expect_round_trips(&*terminal);
  }
}

}  // namespace
}  // namespace farlim
