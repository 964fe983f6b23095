// The text form of key definition files: names, the grammar and its errors, the writer, and
// the round trip through files that the real save writes from random areas.
#include "files/key_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "files/key_file_check.h"
#include "files/key_text_names.h"
#include "tests/support/key_files.h"
#include "tests/support/machine_fixture.h"
#include "platform/pc/us_keyboard.h"

namespace farlim {
namespace {

using testing::Bytes;
using testing::Definition;
using testing::key_file;

std::string dump(const Bytes& file) { return key_file_text(file); }

TEST(KeyText, TheWorkedExampleReadsAsNamesOfItsKeys) {
  const Bytes file = key_file({{testing::key_a, {testing::key_b, testing::key_c}}});
  ASSERT_EQ(file.size(), 784u);
  EXPECT_EQ(dump(file), "a = b c\n");
  KeyText parsed = parse_key_text("a = b c\n");
  EXPECT_EQ(compile_key_text(parsed), file);
}

// Each kind of name, the key word it stands for, and how the writer puts that key word.
struct NameCase {
  const char* typed;
  KeyWord key;
  const char* written;  // as an item
};
constexpr NameCase name_cases[] = {
    {"a", 0x1E61, "a"},          {"A", 0x1E41, "A"},        {"SPAC", 0x3920, "SPAC"},
    {"CR", 0x1C0D, "CR"},        {"^J", 0x1C0A, "^J"},      {"^I", 0x0F09, "^I"},
    {"^H", 0x0E08, "^H"},        {"^[", 0x011B, "^["},      {"^C", 0x2E03, "^C"},
    {"^\\", 0x2B1C, "^\\"},      {"^]", 0x1B1D, "^]"},      {"^6", 0x071E, "^6"},
    {"^-", 0x0C1F, "^-"},        {"^←", 0x0E7F, "^←"},      {"^BS", 0x0E7F, "^←"},
    {"ß", 0x00E1, "ß"},          {"\xC2\xA0", 0x00FF, "\xC2\xA0"},  // FFh: no-break space
    {"F1", 0x3B00, "F1"},        {"F10", 0x4400, "F10"},    {"\\F10", 0x5D00, "\\F10"},
    {"^F1", 0x5E00, "^F1"},      {"~F10", 0x7100, "~F10"},  {"^2", 0x0300, "^2"},
    {"~Q", 0x1000, "~Q"},        {"~M", 0x3200, "~M"},      {"~=", 0x8300, "~="},
    {"↑", 0x4800, "↑"},          {"UP", 0x4800, "↑"},       {"DOWN", 0x5000, "↓"},
    {"RIGHT", 0x4D00, "→"},      {"LEFT", 0x4B00, "LEFT"},  {"BTAB", 0x0F00, "BTAB"},
    {"HOME", 0x4700, "HOME"},    {"^<--", 0x7300, "^<--"},  {"^PGU", 0x8400, "^PGU"},
    {"!", 0x0221, "!"},          {"\\", 0x2B5C, "\\"},      {"^", 0x075E, "^"},
};

TEST(KeyText, NamesStandForOneKeyWordAndAreWrittenBack) {
  for (const NameCase& c : name_cases) {
    EXPECT_EQ(key_of_text_name(c.typed), c.key) << c.typed;
    EXPECT_EQ(dump(key_file({{testing::key_a, {c.key}}})), std::string("a = ") + c.written + "\n")
        << c.typed;
  }
  // Every name the writer uses reads back as the very key word it was written for.
  for (unsigned key = 0; key <= 0xFFFF; ++key) {
    if (auto name = key_text_name(static_cast<KeyWord>(key))) {
      ASSERT_EQ(key_of_text_name(*name), key) << *name;
    }
  }
}

// Key words that no name gives exactly, and how they are written.
struct WrittenCase {
  Definition words;
  const char* items;
};
const WrittenCase written_cases[] = {
    {{0x0061}, "<0061>"},                    // 'a' without its scan code
    {{0x2C61}, "<2C61>"},                    // 'a' with another key's scan code
    {{0x0000}, "<0000>"},                    // shares "~" with the Alt row's gaps
    {{0x1A00}, "<1A00>"},                    // "~" again
    {{0x3300}, "<3300>"},                    // "UNK"
    {{0x8500}, "<8500>"},                    // beyond the slots, an item all the same
    {{0x297E}, "\"~\""},                     // the character "~" shares its name
    {{0x2822}, "\"\\\"\""},                  // characters that are syntax when bare
    {{0x0423}, "\"#\""},
    {{0x333C}, "\"<\""},
    {{0x0D3D}, "\"=\""},
    {{0x1E61, 0x3062}, "a b"},               // two typed characters stay names
    {{0x1E61, 0x3920, 0x3062}, "\"a b\""},   // three make a string
    {{0x2B5C, 0x2822, 0x1E61}, "\"\\\\\\\"a\""},
    {{0x1E61, 0x3062, 0x1C0D, 0x3920}, "a b CR SPAC"},
    {{0x2064, 0x1769, 0x1372, 0x3920, 0x352F, 0x1177, 0x1C0D}, "\"dir /w\" CR"},
};

TEST(KeyText, KeyWordsWithoutAnExactNameAreHexOrStrings) {
  for (const WrittenCase& c : written_cases) {
    const Bytes file = key_file({{testing::key_a, c.words}});
    const std::string text = dump(file);
    EXPECT_EQ(text, std::string("a = ") + c.items + "\n");
    KeyText parsed = parse_key_text(text);
    EXPECT_EQ(compile_key_text(parsed), file) << text;
  }
}

TEST(KeyText, KeysAreNamesOneCharacterStringsOrHex) {
  struct KeyCase {
    Offset slot;
    const char* key;
  };
  const KeyCase keys[] = {
      {0x00C2, "a"},       {0x0040, "SPAC"}, {0x00FC, "\"~\""},  {0x0044, "\"\\\"\""},
      {0x007A, "\"=\""},   {0x01C2, "ß"},    {0x0276, "F1"},     {0x0296, "LEFT"},
      {0x021E, "BTAB"},    {0x0200, "<0000>"}, {0x0234, "<1A00>"}, {0x0308, "^PGU"},
  };
  for (const KeyCase& c : keys) {
    Bytes file = key_file({});
    testing::put_word(file, c.slot, static_cast<std::uint16_t>(file.size()));
    testing::put_word(file, file.size(), 0x3062);
    testing::put_word(file, file.size(), kDefinitionEnd);
    EXPECT_EQ(dump(file), std::string(c.key) + " = b\n");
    EXPECT_EQ(parse_key_text(dump(file)).definitions.begin()->first, c.slot) << c.key;
  }
}

TEST(KeyText, BlanksCommentsAndTheEqualsSignAreFlexible) {
  struct LayoutCase {
    const char* text;
    std::map<Offset, Definition> definitions;
  };
  const LayoutCase cases[] = {
      {"a=b", {{0x00C2, {0x3062}}}},
      {"\xEF\xBB\xBF" "a = b", {{0x00C2, {0x3062}}}},  // a byte order mark first
      {"\ta\t=\tb c\t", {{0x00C2, {0x3062, 0x2E63}}}},
      {"a = b\r\nc = a\r\n", {{0x00C2, {0x3062}}, {0x00C6, {0x1E61}}}},
      {"# a comment\n\n   \na = b # the rest\n", {{0x00C2, {0x3062}}}},
      {"a = \"x # y\"", {{0x00C2, {0x2D78, 0x3920, 0x0423, 0x3920, 0x1579}}}},
      {"a = b#c", {}},  // '#' inside a token starts no comment: an unknown name
      {"~= = a", {{0x0306, {0x1E61}}}},
      {"~==a", {{0x0306, {0x1E61}}}},
      {"\"=\"=a", {{0x007A, {0x1E61}}}},
      {"<1E61>=<0000>", {{0x00C2, {0x0000}}}},
      {"a = \"\" b", {{0x00C2, {0x3062}}}},
      {"<0061> = \"b\"", {{0x00C2, {0x3062}}}},  // a character key whatever its scan code
  };
  for (const LayoutCase& c : cases) {
    const KeyText parsed = parse_key_text(c.text);
    std::map<Offset, Definition> got;
    for (const auto& [slot, definition] : parsed.definitions) got[slot] = definition.words;
    EXPECT_EQ(got, c.definitions) << c.text;
    EXPECT_EQ(parsed.has_errors(), c.definitions.empty()) << c.text;
  }
}

struct ErrorCase {
  const char* text;
  int line, column;
  const char* message;  // a part of the message
};
const ErrorCase error_cases[] = {
    {"a = b foo", 1, 7, "unknown key name 'foo'"},
    {"foo = a", 1, 1, "unknown key name 'foo'"},
    {"# keys\n\nF1 = <12G4>", 3, 6, "bad key word '<12G4>'"},
    {"a = <123>", 1, 5, "bad key word '<123>'"},
    {"a = <12345>", 1, 5, "bad key word"},
    {"a = <1234", 1, 5, "bad key word"},
    {"a = b \"dir /w", 1, 7, "unterminated string"},
    {"↑ = \"a\\n\"", 1, 7, "unknown escape"},
    {"a = \"ä\"", 1, 6, "printable ASCII only"},
    {"a = \"ab\"c", 1, 9, "expected a blank after the string"},
    {"a b", 1, 3, "expected '=' after the key"},
    {"F1", 1, 3, "expected '=' after the key"},
    {"= a", 1, 1, "expected a key before '='"},
    {"a = b <FFFF>", 1, 7, "definition end"},
    {"<8500> = a", 1, 1, "has no slot"},
    {"<FF00>=a", 1, 1, "has no slot"},
    {"\"ab\" = c", 1, 1, "exactly one character"},
    {"a = ←", 1, 5, "LEFT or BTAB"},
    {"~ = a", 1, 1, "names 24 key words"},
    {"a = UNK", 1, 5, "names"},
};

TEST(KeyText, ErrorsNameTheirLineAndColumnAndTheLineDefinesNothing) {
  for (const ErrorCase& c : error_cases) {
    const std::string text = std::string("c = a\n") + c.text + "\nd = a\n";
    const KeyText parsed = parse_key_text(text);
    ASSERT_EQ(parsed.diagnostics.size(), 1u) << c.text;
    const KeyTextDiagnostic& d = parsed.diagnostics.front();
    EXPECT_EQ(d.severity, KeyTextDiagnostic::Severity::error) << c.text;
    EXPECT_EQ(d.line, c.line + 1) << c.text;
    EXPECT_EQ(d.column, c.column) << c.text;
    EXPECT_NE(d.message.find(c.message), std::string::npos) << c.text << ": " << d.message;
    // The lines around the bad one still count; the bad one defines nothing.
    EXPECT_EQ(parsed.definitions.size(), 2u) << c.text;
  }
}

TEST(KeyText, ALaterLineReplacesAnEarlierOneAndNoItemsMeansNoDefinition) {
  KeyText parsed = parse_key_text("a = b\nF1 = c\n<1E61> = c\nF1 =\n");
  ASSERT_EQ(parsed.diagnostics.size(), 3u);
  EXPECT_EQ(parsed.diagnostics[0].line, 3);
  EXPECT_NE(parsed.diagnostics[0].message.find("replaces line 1"), std::string::npos);
  EXPECT_EQ(parsed.diagnostics[1].line, 4);
  EXPECT_NE(parsed.diagnostics[1].message.find("no definition"), std::string::npos);
  EXPECT_NE(parsed.diagnostics[2].message.find("replaces line 2"), std::string::npos);
  EXPECT_FALSE(parsed.has_errors());
  EXPECT_EQ(compile_key_text(parsed), key_file({{testing::key_a, {testing::key_c}}}));
}

TEST(KeyText, AFileOf64KBIsRefused) {
  // One definition of n words makes a file of 030Ah + 2(n + 1) bytes; FFFEh is the largest.
  const std::size_t largest = (0xFFFE - kSlotTableEnd) / 2 - 1;
  KeyText fits = parse_key_text("a = \"" + std::string(largest, 'x') + "\"");
  const auto file = compile_key_text(fits);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 0xFFFEu);

  KeyText too_big = parse_key_text("a = b\n\nc = \"" + std::string(largest, 'x') + "\"");
  EXPECT_FALSE(compile_key_text(too_big));
  ASSERT_EQ(too_big.diagnostics.size(), 1u);
  EXPECT_EQ(too_big.diagnostics[0].line, 3);
  EXPECT_NE(too_big.diagnostics[0].message.find("64 KB"), std::string::npos);
}

// What compile and edit print: every diagnostic on a line of its own, in line order, named by
// the path; an error leaves no file, warnings alone do not.
TEST(KeyText, ATextCompiledForACommandGivesItsFileAndItsDiagnosticLines) {
  const CompiledKeyText warned = compile_key_text_of("my keys.txt", "a = b\na = c\nd =\n");
  EXPECT_EQ(warned.file, key_file({{testing::key_a, {testing::key_c}}}));
  EXPECT_EQ(warned.diagnostics,
            "my keys.txt:2:1: warning: the key is defined again: this line replaces line 1\n"
            "my keys.txt:3:1: warning: the key has no items: it gets no definition\n");

  const CompiledKeyText failed = compile_key_text_of("k", "a = b\nc = \"dir\na = c\n");
  EXPECT_FALSE(failed.file);
  EXPECT_EQ(failed.diagnostics,
            "k:2:5: error: unterminated string\n"
            "k:3:1: warning: the key is defined again: this line replaces line 1\n");
  EXPECT_EQ(compile_key_text_of("k", "a = b\n").diagnostics, "");
}

// A key word for a random definition: typed characters, named keys, or any word at all.
KeyWord random_word(std::mt19937& random) {
  switch (random() % 4) {
    case 0: return us_key_word(static_cast<unsigned>(0x20 + random() % 0x5F));
    case 1: return static_cast<KeyWord>((random() % 0x86) << 8);
    case 2: {
      constexpr const char* kNamed[] = {"CR", "^[", "^C", "ß", "^←", "LEFT", "BTAB"};
      return *key_of_text_name(kNamed[random() % std::size(kNamed)]);
    }
    default: return static_cast<KeyWord>(random() % 0xFFFF);  // never the definition end
  }
}

TEST(KeyText, EveryFileThatSaveWritesCompilesBackFromItsText) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    testing::MachineFixture machine;
    machine.load_engine();
    std::mt19937 random(seed);
    {
      MachineImage image = machine.image();
      EngineBlock block = machine.block(image);
      std::vector<Offset> starts;
      for (int i = 0, keys = static_cast<int>(10 + random() % 30); i < keys; ++i) {
        const Offset slot = static_cast<Offset>(kFirstSlot + 2 * (random() % kSlotCount));
        Definition words(random() % 12);
        for (KeyWord& word : words) word = random_word(random);
        if (random() % 6 == 0 && !starts.empty()) {
          image.write_word(block.defs_segment(), slot, starts[random() % starts.size()]);  // shared
          continue;
        }
        // Runs of typed characters, which the text writes as strings.
        if (random() % 3 == 0)
          for (int j = 0, n = random() % 8; j < n; ++j) words.push_back(us_key_word('a' + j));
        starts.push_back(testing::define(block, key_of_slot(slot), words));
      }
    }
    testing::RunOptions options;
    options.arguments = {"RANDOM.KDF", "/s"};
    machine.run(options);
    const Bytes file = testing::read_file(machine.dir() / "random.kdf");
    ASSERT_GT(file.size(), kSlotTableEnd) << "seed " << seed;
    ASSERT_TRUE(check_key_file(file).empty()) << "seed " << seed;
    const std::string text = key_file_text(file);
    KeyText parsed = parse_key_text(text);
    EXPECT_TRUE(parsed.diagnostics.empty()) << "seed " << seed << "\n" << text;
    EXPECT_EQ(compile_key_text(parsed), file) << "seed " << seed << "\n" << text;
  }
}

// Texts of random bytes drawn from the grammar's own characters: the reader always ends, and
// whatever it accepts compiles to a file that keeps every invariant and reads back the same.
TEST(KeyText, AnyTextReadsSafelyAndWhatItAcceptsRoundTrips) {
  constexpr std::string_view kAlphabet = "aZ~=<>\"\\#^F1 \t\n\r0E\xE2\x86\x91\xC3";
  std::mt19937 random(7);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int i = 0, n = static_cast<int>(random() % 40); i < n; ++i) text += kAlphabet[random() % kAlphabet.size()];
    KeyText parsed = parse_key_text(text);
    if (parsed.has_errors()) continue;
    const auto file = compile_key_text(parsed);
    ASSERT_TRUE(file) << text;
    ASSERT_TRUE(check_key_file(*file).empty()) << text;
    KeyText again = parse_key_text(key_file_text(*file));
    EXPECT_EQ(compile_key_text(again), file) << text;
    accepted += !parsed.definitions.empty();
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace farlim
