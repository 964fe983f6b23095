#include "views/key_translation.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/definition_area.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/view_pages.h"

namespace farlim {
namespace {

using testing::MachineFixture;
using testing::Outcome;
using testing::RunOptions;
using testing::Rows;
using testing::expect_rows;
using testing::name_text;
using testing::put;

constexpr Segment kDefs = placement::kDefsSegment;
constexpr KeyWord kKeyA = 0x1E61;

Rows translation_page(const std::string& key_name_text) {
  Rows rows;
  rows.fill(std::string(kScreenColumns, ' '));
  put(rows, 0, 0, "Please enter key to translate");
  put(rows, 33, 0, key_name_text);
  put(rows, 20, 1, "^ = CTRL,   ~ = ALT,   \\ = UPPER CASE");
  return rows;
}

constexpr const char* kAnotherKey = "Enter \"Y\" to display another key";
constexpr const char* kMore = "More to display - please hit any key to continue";

// The names of `words` from cell 0 of row 4, then "FFFF" unless the page is full.
Rows definition_page(const std::string& key_name_text, const std::vector<KeyWord>& words,
                     bool full) {
  Rows rows = translation_page(key_name_text);
  std::size_t k = 0;
  for (; k < words.size(); ++k)
    put(rows, static_cast<int>(5 * (k % 16)), static_cast<int>(4 + k / 16), name_text(words[k]));
  if (full) {
    put(rows, 20, 24, kMore);
  } else {
    put(rows, static_cast<int>(5 * (k % 16)), static_cast<int>(4 + k / 16), "FFFF");
    put(rows, 1, 24, kAnotherKey);
  }
  return rows;
}

Rows notice_page(const std::string& key_name_text) {
  Rows rows = translation_page(key_name_text);
  put(rows, 20, 20, "No translation for this key");
  put(rows, 1, 24, kAnotherKey);
  return rows;
}

// Varied key words, so that a name out of order shows.
std::vector<KeyWord> words_of_length(int count) {
  std::vector<KeyWord> words;
  for (int i = 0; i < count; ++i)
    words.push_back(i % 3 == 2 ? static_cast<KeyWord>(0x3B00 + ((i / 3 % 10) << 8))
                               : static_cast<KeyWord>('a' + i % 26));
  return words;
}

class TranslationTest : public ::testing::Test {
 protected:
  void SetUp() override { machine.load_engine(); }

  void define(KeyWord key, const std::vector<KeyWord>& words, Offset at = kSlotTableEnd) {
    MachineImage image = machine.image();
    Offset offset = at;
    for (KeyWord word : words) {
      image.write_word(kDefs, offset, word);
      offset = static_cast<Offset>(offset + 2);
    }
    image.write_word(kDefs, offset, kDefinitionEnd);
    image.write_word(kDefs, *slot_of_key(key), at);
  }

  Outcome translate(const std::string& keys, std::initializer_list<KeyWord> stored = {}) {
    RunOptions options;
    options.keys = keys;
    options.stored_keys = stored;  // key words that no terminal byte gives, ahead of the typed
    return machine.run(options, [](HostPlatform& host) { show_translation(host, kDefs); });
  }

  MachineFixture machine;
};

constexpr CursorPosition kAnswerPlace{34, 24};

TEST_F(TranslationTest, KeysWithoutADefinitionGetTheNotice) {
  struct Case {
    const char* what;
    std::string typed;
    std::initializer_list<KeyWord> stored;
    std::string name;
  };
  {
    MachineImage image = machine.image();
    image.write_word(kDefs, 0x030A, kDefinitionEnd);
    image.write_word(kDefs, *slot_of_key('b'), 0x030A);  // an empty definition
    // Where a slot for scan code 90h would be, were there one: a definition of 'a'.
    image.write_word(kDefs, 0x0320, 0x0330);
    image.write_word(kDefs, 0x0330, kKeyA);
    image.write_word(kDefs, 0x0332, kDefinitionEnd);
  }
  const Case cases[] = {
      {"slot 0", "an", {}, "a   "},
      {"empty definition", "bn", {}, "b   "},
      {"Ctrl-Break, slot 0200h", "n", {0x0000}, "~   "},
      {"scan code 90h, no slot", "n", {0x9000}, "UNK "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = translate(c.typed, c.stored);
    ASSERT_FALSE(outcome.end);
    expect_rows(outcome, notice_page(c.name));
    EXPECT_EQ(outcome.screen.cursor, kAnswerPlace);
  }
}

TEST_F(TranslationTest, DefinitionsArePagedAndClosedByTheEndMarker) {
  struct Case {
    int length;
    std::string keys;  // the key, one for each full page, the answer
    std::size_t first_on_last_page;
  };
  const Case cases[] = {{1, "an", 0}, {16, "an", 0}, {17, "an", 0}, {320, "axn", 320}, {321, "axn", 320}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::vector<KeyWord> words = words_of_length(c.length);
    define(kKeyA, words);
    const Outcome outcome = translate(c.keys);
    ASSERT_FALSE(outcome.end);
    expect_rows(outcome,
                definition_page("a   ", {words.begin() + c.first_on_last_page, words.end()}, false));
    EXPECT_EQ(outcome.screen.cursor, kAnswerPlace);
  }
}

TEST_F(TranslationTest, FullPageWaitsUnderTheMorePrompt) {
  for (int length : {320, 321}) {
    SCOPED_TRACE(length);
    const std::vector<KeyWord> words = words_of_length(length);
    define(kKeyA, words);
    const Outcome outcome = translate("a");  // input ends at the key wait
    ASSERT_TRUE(outcome.end);
    EXPECT_EQ(outcome.end->way, RunEnded::Way::input_ended);
    expect_rows(outcome, definition_page("a   ", {words.begin(), words.begin() + 320}, true));
  }
}

TEST_F(TranslationTest, EnterAndCtrlMShareOneSlot) {
  define(0x1C0D, {0x2368, 0x1769});
  const Outcome enter = translate("\r");
  const Outcome ctrl_m = translate("", {0x320D});
  expect_rows(enter, definition_page("CR  ", {0x2368, 0x1769}, false));
  EXPECT_TRUE(enter.screen == ctrl_m.screen);
}

TEST_F(TranslationTest, OnlyYesAsksForAnotherKey) {
  define(kKeyA, {0x3062});
  struct Case {
    KeyWord answer;
    bool again;
  };
  const Case cases[] = {{0x1579, true},  {0x1559, true},  {0x0079, true},
                        {0x316E, false}, {0x1C0D, false}, {0x3B00, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const Outcome outcome = translate("", {kKeyA, c.answer});
    if (c.again) {
      // A new question on a cleared screen, waiting for the key to translate.
      ASSERT_TRUE(outcome.end);
      EXPECT_EQ(outcome.end->way, RunEnded::Way::input_ended);
      expect_rows(outcome, translation_page("    "));
      EXPECT_EQ(outcome.screen.cursor, (CursorPosition{33, 0}));
    } else {
      ASSERT_FALSE(outcome.end);
      expect_rows(outcome, definition_page("a   ", {0x3062}, false));
      EXPECT_EQ(outcome.screen.cursor, kAnswerPlace);
    }
  }
}

TEST_F(TranslationTest, SecondKeyIsShownAfterYes) {
  define(kKeyA, {0x3062});
  define(0x3062, {0x1E61, 0x1E61}, 0x0310);
  const Outcome outcome = translate("aybn");
  ASSERT_FALSE(outcome.end);
  expect_rows(outcome, definition_page("b   ", {0x1E61, 0x1E61}, false));
}

// A definition that meets the end of the 64 KB area without a definition end is closed there;
// nothing past the area's last whole word is read, so neither the start of the segment
// (here not the header word FFFFh) nor a word split over its end shows as a name.
TEST_F(TranslationTest, DefinitionRunningOffTheAreaEndsAtItsEnd) {
  struct Case {
    Offset at;
    int words_in_area;
  };
  const Case cases[] = {{0xFFF0, 8}, {0xFFF5, 5}, {0xFFFE, 1}, {0xFFFF, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    std::vector<KeyWord> words;
    {
      MachineImage image = machine.image();
      image.write_word(kDefs, 0x0000, 0x4141);
      for (std::uint32_t offset = 0xFFE0; offset <= 0xFFFF; ++offset)
        image.write_byte(kDefs, static_cast<Offset>(offset), 0x41);
      image.write_word(kDefs, *slot_of_key(kKeyA), c.at);
      for (int i = 0; i < c.words_in_area; ++i) words.push_back(0x4141);
    }
    const Outcome outcome = translate("an");
    ASSERT_FALSE(outcome.end);
    expect_rows(outcome, definition_page("a   ", words, false));
  }
}

TEST_F(TranslationTest, ChangesNoMemory) {
  define(kKeyA, words_of_length(400));
  auto snapshot = [&] {
    MachineImage image = machine.image();
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t offset = 0; offset < 0x10000; ++offset)
      bytes.push_back(image.read_byte(kDefs, static_cast<Offset>(offset)));
    for (Offset offset = 0; offset < 0x20; ++offset)
      bytes.push_back(image.read_byte(placement::kEngineSegment, offset));
    return bytes;
  };
  const std::vector<std::uint8_t> before = snapshot();
  translate("axyan");
  EXPECT_TRUE(snapshot() == before);
}

}  // namespace
}  // namespace farlim
