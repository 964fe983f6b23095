#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/terminal/key_decoder.h"

namespace farlim {

void PrintTo(const DecodedInput& input, std::ostream* out) {
  static constexpr const char* kKinds[] = {"key", "no_key", "paste_start", "paste_end"};
  *out << kKinds[static_cast<int>(input.kind)];
  if (input.kind == DecodedInput::Kind::key) *out << " " << std::hex << input.key << std::dec;
  *out << " of " << input.bytes;
}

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

// What the decoder finds, with the bytes of each.

using Kind = DecodedInput::Kind;
using Inputs = std::vector<DecodedInput>;

DecodedInput key_of(KeyWord key, std::uint32_t bytes) { return {Kind::key, key, bytes}; }
DecodedInput no_key(std::uint32_t bytes) { return {Kind::no_key, 0, bytes}; }

Inputs drain_inputs(KeyDecoder& decoder) {
  Inputs inputs;
  while (auto input = decoder.next_input()) inputs.push_back(*input);
  return inputs;
}

// Fed in pieces of `piece` bytes (0: whole), flushed after each piece or only at the end.
Inputs decode_inputs(std::string_view input, const TerminalKeys* terminal = nullptr,
                     std::size_t piece = 0, bool flush_each = false) {
  KeyDecoder decoder(terminal);
  if (piece == 0) piece = std::max<std::size_t>(input.size(), 1);
  for (std::size_t at = 0; at < input.size(); at += piece) {
    decoder.feed(bytes_of(input.substr(at, piece)));
    if (flush_each) decoder.flush();
  }
  decoder.flush();
  EXPECT_FALSE(decoder.holding());
  return drain_inputs(decoder);
}

struct InputCase {
  std::string input;
  Inputs found;
};

void expect_input_cases(const std::vector<InputCase>& cases,
                        const TerminalKeys* terminal = nullptr) {
  for (const InputCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(decode_inputs(c.input, terminal), c.found);
    EXPECT_EQ(decode_inputs(c.input, terminal, 1), c.found);
  }
}

TEST(KeyDecoder, EachThingFoundStandsForItsBytes) {
  const KeyWord esc = 0x011B, bracket = 0x1A5B, x = 0x2D78;
  expect_input_cases({
      {"a\x1B[A\x1B[15;5~", {key_of(0x1E61, 1), key_of(0x4800, 3), key_of(0x6200, 7)}},
      {"\x1B" "a\x1BOP\x1B[[A", {key_of(0x1E00, 2), key_of(0x3B00, 3), key_of(0x3B00, 4)}},
      {"é░", {key_of(0x0082, 2), key_of(0x00B0, 3)}},
      // Held bytes resolved: each key with its own bytes; ESC O alone is Alt-O.
      {"\x1B[1;", {key_of(esc, 1), key_of(bracket, 1), key_of(0x0231, 1), key_of(0x273B, 1)}},
      {"\x1B[\r", {key_of(esc, 1), key_of(bracket, 1), key_of(0x1C0D, 1)}},
      {"\x1B[[", {key_of(esc, 1), key_of(bracket, 1), key_of(bracket, 1)}},
      {"\x1BO", {key_of(0x1800, 2)}},
      {"\x1B\x1B[A", {key_of(esc, 1), key_of(0x4800, 3)}},
      // What the key table drops is there too, with its bytes.
      {"€x", {no_key(3), key_of(x, 1)}},
      {"😀", {no_key(4)}},
      {"\xC3x", {no_key(1), key_of(x, 1)}},
      {"\xE2\x96", {no_key(2)}},
      {std::string("\0\x1C", 2), {no_key(1), no_key(1)}},
      {"\x1B[99~\x1B[?1h", {no_key(5), no_key(5)}},
      {"\x1B[" + std::string(100, '1') + "~x", {no_key(103), key_of(x, 1)}},
      // Mouse reports (SGR and X10) and focus reports.
      {"\x1B[<0;12;5Mx", {no_key(10), key_of(x, 1)}},
      {"\x1B[M !!x", {no_key(6), key_of(x, 1)}},
      {"\x1B[M\xC3\xA9\x80x", {no_key(6), key_of(x, 1)}},
      {"\x1B[I\x1B[Ox", {no_key(3), no_key(3), key_of(x, 1)}},
      // Bracketed paste: the marks, and the text between them decoded as typed.
      {"\x1B[200~a\x1B[A\x1B[201~",
       {{Kind::paste_start, 0, 6}, key_of(0x1E61, 1), key_of(0x4800, 3), {Kind::paste_end, 0, 6}}},
  });
}

TEST(KeyDecoder, TheKeyStreamPassesOverWhatIsNoKey) {
  KeyDecoder decoder;
  decoder.feed(bytes_of("\x1B[200~€\x1B[201~"));
  EXPECT_TRUE(decoder.empty());
  EXPECT_EQ(decoder.next(), std::nullopt);
  EXPECT_EQ(decoder.next_input(), std::nullopt);  // next() passed over all three
  decoder.feed(bytes_of("\x1B[200~a\x1B[201~b"));
  EXPECT_FALSE(decoder.empty());
  EXPECT_EQ(drain(decoder), (Keys{0x1E61, 0x3062}));
  EXPECT_TRUE(decoder.empty());
}

TEST(KeyDecoder, RxvtCtrlAndShiftFinals) {
  expect_cases({
      {"\x1B[11^", {0x5E00}}, {"\x1B[21^", {0x6700}}, {"\x1B[7^", {0x7700}},
      {"\x1B[8^", {0x7500}}, {"\x1B[5^", {0x8400}}, {"\x1B[6^", {0x7600}},
      {"\x1B[11$", {0x5400}}, {"\x1B[2$", {0x5200}}, {"\x1B[3$", {0x5300}},
      {"\x1B[7$", {0x4700}},
      // No such key on the PC, or no rxvt form: dropped.
      {"\x1B[2^x", {0x2D78}}, {"\x1B[99^x", {0x2D78}}, {"\x1B[1;5^x", {0x2D78}},
      {"\x1BO2^x", {0x2D78}}, {"\x1B[^x", {0x2D78}},
      // '$' after ESC [ and digits ends the sequence; elsewhere it is an intermediate byte.
      {"\x1B[2$x", {0x5200, 0x2D78}}, {"\x1B[?1;2$yx", {0x2D78}}, {"\x1B[$x", {}},
  });
}

// The sequences of three entries, as terminfo_keys reads them: the Linux console's, SCO's
// (whose F1-F10 are ESC [ M ... ESC [ V, over the mouse report and xterm's F1-F4), and one
// made up to show held prefixes.
TerminalKeys terminal_keys(std::initializer_list<std::pair<TerminalKey, std::string>> keys) {
  TerminalKeys terminal;
  for (const auto& [key, sequence] : keys) terminal.sequences[static_cast<std::size_t>(key)] = sequence;
  return terminal;
}
const TerminalKeys kLinux = terminal_keys({{TerminalKey::f1, "\x1B[[A"},
                                           {TerminalKey::home, "\x1B[1~"},
                                           {TerminalKey::back_tab, "\x1B\t"}});
const TerminalKeys kSco = terminal_keys({{TerminalKey::f1, "\x1B[M"},
                                         {TerminalKey::f4, "\x1B[P"},
                                         {TerminalKey::page_up, "\x1B[I"},
                                         {TerminalKey::del, "\x7F"}});
const TerminalKeys kMadeUp = terminal_keys({{TerminalKey::f2, "\x1B" "ab"},
                                            {TerminalKey::f3, "\x1Bz"},
                                            {TerminalKey::f4, "\x1Bzz"},
                                            {TerminalKey::f5, "\x1Bz"}});

TEST(KeyDecoder, TheTerminalsSequencesComeFirst) {
  const KeyWord esc = 0x011B, tab = 0x0F09, x = 0x2D78;
  SCOPED_TRACE("Linux console");
  expect_input_cases({{"\x1B\t", {key_of(0x0F00, 2)}},
                      {"\x1B[[A\x1B[1~", {key_of(0x3B00, 4), key_of(0x4700, 4)}},
                      // A learned sequence's prefix that goes on as a built-in one.
                      {"\x1B[1;2P\x1B[11~", {key_of(0x5400, 6), key_of(0x3B00, 5)}},
                      {"\x1B", {key_of(esc, 1)}}},
                     &kLinux);
  expect_input_cases({{"\x1B\t", {key_of(esc, 1), key_of(tab, 1)}}});  // without the entry
  SCOPED_TRACE("SCO console");
  expect_input_cases({{"\x1B[M !!", {key_of(0x3B00, 3), key_of(0x3920, 1), key_of(0x0221, 1),
                                     key_of(0x0221, 1)}},
                      {"\x1B[P\x1B[I", {key_of(0x3E00, 3), key_of(0x4900, 3)}},
                      // DEL is Backspace: a sequence without ESC is not learned.
                      {"\x7F\x1B[3~", {key_of(0x0E08, 1), key_of(0x5300, 4)}}},
                     &kSco);
  SCOPED_TRACE("made up");
  expect_input_cases({{"\x1B" "ab", {key_of(0x3C00, 3)}},
                      {"\x1B" "ax", {key_of(0x1E00, 2), key_of(x, 1)}},
                      {"\x1B" "a", {key_of(0x1E00, 2)}},
                      // The longest learned sequence wins; F5's, the same as F3's, is not one.
                      {"\x1Bzz\x1Bz", {key_of(0x3E00, 3), key_of(0x3D00, 2)}},
                      {"\x1Bzx", {key_of(0x3D00, 2), key_of(x, 1)}}},
                     &kMadeUp);
}

TEST(KeyDecoder, BytesAreHeldWhileALearnedSequenceCanStillCome) {
  KeyDecoder decoder(&kMadeUp);
  decoder.feed(bytes_of("\x1B" "a"));  // Alt-A, or the start of F2
  EXPECT_TRUE(decoder.holding());
  EXPECT_EQ(decoder.next_input(), std::nullopt);
  decoder.feed(bytes_of("b"));
  EXPECT_FALSE(decoder.holding());
  EXPECT_EQ(decoder.next_input(), key_of(0x3C00, 3));
  KeyDecoder linux_console(&kLinux);
  linux_console.feed(bytes_of("\x1B"));
  EXPECT_TRUE(linux_console.holding());
  linux_console.feed(bytes_of("\t"));
  EXPECT_EQ(linux_console.next(), KeyWord{0x0F00});
  EXPECT_FALSE(linux_console.holding());
}

// A terminal's answers to a program's queries come in on the keyboard side: they are no keys,
// from their introducer to their BEL or ESC \, however they are fed.
TEST(KeyDecoder, ATerminalsRepliesAreNoKeys) {
  const KeyWord a = 0x1E61, up = 0x4800, esc = 0x011B;
  expect_input_cases({
      {"\x1BP1$r0m\x1B\\a", {no_key(9), key_of(a, 1)}},                // DECRQSS
      {"\x1BP>|XTerm(367)\x1B\\", {no_key(16)}},                       // XTVERSION
      {"\x1B]11;rgb:0/0/0\x07" "a", {no_key(15), key_of(a, 1)}},           // OSC 11, BEL-ended
      {"\x1B_x\x1B\\\x1B^x\x07\x1BXx\x07", {no_key(5), no_key(4), no_key(4)}},  // APC, PM, SOS
      // An ESC that begins no ESC \ breaks the reply off and begins what follows.
      {"\x1BPab\x1B[A", {no_key(4), key_of(up, 3)}},
      // Alone, or before another ESC, the introducer is what it means typed.
      {"\x1BP", {key_of(0x1900, 2)}},
      {"\x1BX", {key_of(0x2D00, 2)}},
      {"\x1BP\x1B[A", {key_of(0x1900, 2), key_of(up, 3)}},
      {"\x1B]\x1B[A", {key_of(esc, 1), key_of(0x1B5D, 1), key_of(up, 3)}},
  });
}

TEST(KeyDecoder, AReplyGoesOnAcrossFlushes) {
  const KeyWord a = 0x1E61, bracket = 0x1A5B, capital_a = 0x1E41;
  struct Case {
    const char* what;
    std::vector<std::string> reads;  // each fed, then flushed
    Keys keys;
  };
  const Case cases[] = {
      {"its body in three reads", {"\x1B]1", "1;rgb:a", "a/a\x07" "a"}, {a}},
      {"its ESC \\ cut in two", {"\x1BPa\x1B", "\\a"}, {a}},
      // The ESC that ended a read went with the reply; what follows is typing.
      {"its ESC followed by no backslash", {"\x1BPa\x1B", "[A"}, {bracket, capital_a}},
      // With no more bytes after it in the same read, ESC P is Alt-P.
      {"ESC P alone in a read", {"\x1BP", "a\x07"}, {0x1900, a, 0x2207}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyDecoder decoder;
    for (const std::string& read : c.reads) {
      decoder.feed(bytes_of(read));
      decoder.flush();
    }
    EXPECT_EQ(drain(decoder), c.keys);
  }
}

// A reader that waits for the rest of a cut key asks whether the held bytes are such a key: a
// CSI or SS3 sequence without its final byte yet.
TEST(KeyDecoder, AnUnfinishedSequenceIsHeldAndCanPassAsTyped) {
  const struct {
    std::string held;
    bool unfinished;
  } cases[] = {
      {"\x1B[", true},  {"\x1BO", true},   {"\x1B[1;5", true}, {"\x1B[20", true},
      {"\x1B[[", true}, {"\x1B[" + std::string(20, '1'), true},
      {"\x1B", false},  {"\x1BP", false},  {"\xE2\x96", false}, {"\x1B[A", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.held));
    KeyDecoder decoder;
    decoder.feed(bytes_of(c.held));
    EXPECT_EQ(decoder.holding_unfinished_sequence(), c.unfinished);
    if (!c.unfinished) continue;
    // No rest came: the bytes are one thing with no key word, and what comes next starts afresh.
    decoder.flush_as_typed();
    EXPECT_FALSE(decoder.holding());
    decoder.feed(bytes_of("1"));
    decoder.flush();
    const Inputs found = drain_inputs(decoder);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back(), key_of(0x0231, 1));
    std::uint32_t bytes = 0;
    for (const DecodedInput& item : found) bytes += item.bytes;
    EXPECT_EQ(bytes, c.held.size() + 1);
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(found.front().kind, Kind::no_key);
  }
}

// Paste marks come before the terminal's own sequences, and a sequence of the entry that is a
// CSI or SS3 sequence cut short (ex155's Shift-Tab ESC [) is not learned: it would take the front
// of every sequence, the marks among them. F12, which the PC has no key word for, is one thing.
TEST(KeyDecoder, PasteMarksAndWholeSequencesComeFirst) {
  const TerminalKeys marks = terminal_keys({{TerminalKey::back_tab, "\x1B["},
                                            {TerminalKey::f2, std::string(kPasteStart)},
                                            {TerminalKey::f3, "\x1BO"},
                                            {TerminalKey::del, "\x1B[9"}});
  EXPECT_EQ(marks.learned(TerminalKey::back_tab), "");
  EXPECT_EQ(marks.learned(TerminalKey::f3), "");
  EXPECT_EQ(marks.learned(TerminalKey::del), "");
  expect_input_cases({{"\x1B[200~a\x1B[201~", {{Kind::paste_start, 0, 6}, key_of(0x1E61, 1),
                                               {Kind::paste_end, 0, 6}}},
                      {"\x1B[Z\x1B[A\x1BOP", {key_of(0x0F00, 3), key_of(0x4800, 3),
                                              key_of(0x3B00, 3)}}},
                     &marks);
  TerminalKeys f12 = terminal_keys({{TerminalKey::f7, "\x1B[24~"}});
  f12.f12 = "\x1BOA";
  expect_input_cases({{"\x1BOA\x1B[24~", {no_key(3), key_of(0x4100, 5)}}}, &f12);
  f12.f12 = "\x1B[24~";  // the same as F7's: F7 wins
  EXPECT_EQ(f12.learned_f12(), "");
  expect_input_cases({{"\x1B[24~", {key_of(0x4100, 5)}}}, &f12);
  // F11 likewise, and F12 over F11 where the entry gives both the same.
  TerminalKeys f11 = terminal_keys({});
  f11.f11 = "\x1B[[K";
  expect_input_cases({{"\x1B[[Ka", {no_key(4), key_of(0x1E61, 1)}}}, &f11);
  f11.f12 = "\x1B[[K";
  EXPECT_EQ(f11.learned_f11(), "");
  EXPECT_EQ(f11.learned_f12(), "\x1B[[K");
}

// Random input of every kind, fed in random pieces: the bytes of all that is found add up to
// the input, in order, and each key stands for exactly the bytes that make it alone.
TEST(KeyDecoder, RandomInputIsAccountedForByteForByte) {
  const std::vector<std::string> pieces = {
      "a", "Z", "1", " ", "~", "[", "O", "\r", "\n", "\t", "\x7F", "\x08", "\x03", "\x01",
      "\x1A", std::string(1, '\0'), "\x1C", "\x1F", "\x1B", "\x1B[", "\x1BO", "\x1B[[",
      "\x1B[1;", "\x1B[1;5", "\x1B[A", "\x1BOP", "\x1B[15;5~", "\x1B[1;3P", "\x1B[Z",
      "\x1B[[A", "\x1B[11^", "\x1B[2$", "\x1B\t", "\x1B[200~", "\x1B[201~", "\x1B[<0;3;4M",
      "\x1B[M !!", "\x1B[M", "\x1B[I", "\x1B[O", "\x1B[99~", "\x1B[?1h", "\x1B[P", "\x1B[1~",
      "\x1B[" + std::string(20, '1'), "\x1B[" + std::string(20, '1') + "~", "é", "░", "€",
      "😀", "\xC3", "\xE2\x96", "\x80", "\xC0\xA9", "\xF5", "\xFF", "\xED\xA0\x80", "\x1Bq",
      "\x1B-", "\x1B" "a", "\x1B" "ab", "\x1Bz", "\x1Bzz"};
  const TerminalKeys* terminals[] = {nullptr, &kLinux, &kSco, &kMadeUp};
  std::mt19937 random(20260101);
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    for (std::size_t n = 1 + below(30); n > 0; --n) {
      if (below(8) == 0) {
        input.push_back(static_cast<char>(below(256)));
      } else {
        input += pieces[below(pieces.size())];
      }
    }
    const TerminalKeys* terminal = terminals[below(std::size(terminals))];
    const std::size_t piece = 1 + below(8);
    SCOPED_TRACE(testing::PrintToString(input) + " in pieces of " + std::to_string(piece));
    const Inputs whole = decode_inputs(input, terminal);
    EXPECT_EQ(decode_inputs(input, terminal, piece), whole);
    for (bool flush_each : {false, true}) {
      const Inputs found = flush_each ? decode_inputs(input, terminal, piece, true) : whole;
      std::size_t at = 0;
      for (const DecodedInput& item : found) {
        ASSERT_GT(item.bytes, 0u);
        ASSERT_LE(at + item.bytes, input.size());
        if (item.kind != Kind::no_key) {
          EXPECT_EQ(decode_inputs(input.substr(at, item.bytes), terminal), Inputs{item})
              << "at " << at << (flush_each ? ", flushed after each piece" : "");
        }
        at += item.bytes;
      }
      EXPECT_EQ(at, input.size());
    }
    // The key stream is the keys among them.
    KeyDecoder decoder(terminal);
    decoder.feed(bytes_of(input));
    decoder.flush();
    Keys keys;
    for (const DecodedInput& item : whole)
      if (item.kind == Kind::key) keys.push_back(item.key);
    EXPECT_EQ(drain(decoder), keys);
  }
}

}  // namespace
}  // namespace farlim
