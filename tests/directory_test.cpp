/*
 * Runs the key directory on a machine image and compares the screen it leaves with pages laid out
 * here by the same rule. Every test writes slots and definitions straight into the image, runs
 * show_directory through the fixture with a string of keys as input, and checks the screen and how
 * the run ended. The image outlives a run, so tests that loop over several tables rewrite the
 * slots before each one.
 */
#include "views/directory.h"

#include <gtest/gtest.h>

#include <array>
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

// A directory page naming the slots first_index .. first_index + count - 1.
Rows directory_page(int first_index, int count, bool more) {
  Rows rows;
  rows.fill(std::string(kScreenColumns, ' '));
  put(rows, 35, 0, "DIRECTORY");
  put(rows, 20, 1, "^ = CTRL,   ~ = ALT,   \\ = UPPER CASE");
  // Names stand sixteen to a row, five columns apart, from row 3: k = 17 goes to column 5 of row
  // 4, and k = 319, the last of a full page, to column 75 of row 22. A slot's offset is twice its
  // index.
  for (int k = 0; k < count; ++k)
    put(rows, 5 * (k % 16), 3 + k / 16,
        name_text(key_of_slot(static_cast<Offset>(2 * (first_index + k)))));
  if (more) put(rows, 20, 24, "More to display - please hit any key to continue");
  return rows;
}

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { machine.load_engine(); }

  // Gives the first `count` slots of the table, in slot order, one shared definition;
  // the other slots are empty.
  void define_first_slots(int count) {
    MachineImage image = machine.image();
    // Zero marks a slot as empty. Clearing all of them keeps the count exact whatever loading or
    // an earlier call left.
    for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2) image.write_word(kDefs, slot, 0);
    image.write_word(kDefs, kSlotTableEnd, 0x1E61);
    image.write_word(kDefs, kSlotTableEnd + 2, kDefinitionEnd);
    for (int i = 0; i < count; ++i)
      image.write_word(kDefs, static_cast<Offset>(kFirstSlot + 2 * i), kSlotTableEnd);
  }

  Outcome directory(const std::string& keys) {
    RunOptions options;
    options.keys = keys;
    return machine.run(options, [](HostPlatform& host) { show_directory(host, kDefs); });
  }

  MachineFixture machine;
};

struct PageCase {
  int defined;
  std::string keys;       // one for each full page
  int first_on_last_page;  // slot index of the last page's first name
  int on_last_page;
  CursorPosition cursor;
};

TEST_F(DirectoryTest, PagesEndWhereTheirNamesEnd) {
  // The cursor ends after the last name: 16 names fill row 3 and wrap it to the start of row 4.
  // With exactly 320 the full first page takes its key, and a page without names follows.
  const PageCase cases[] = {
      {0, "", 1, 0, {0, 3}},
      {1, "", 1, 1, {5, 3}},
      {16, "", 1, 16, {0, 4}},
      {17, "", 1, 17, {5, 4}},
      {320, "x", 321, 0, {0, 3}},
      {321, "x", 321, 1, {5, 3}},
  };
  for (const PageCase& page : cases) {
    SCOPED_TRACE(page.defined);
    define_first_slots(page.defined);
    const Outcome outcome = directory(page.keys);
    ASSERT_FALSE(outcome.end) << "the directory waited for a key it should not";
    expect_rows(outcome, directory_page(page.first_on_last_page, page.on_last_page, false));
    EXPECT_EQ(outcome.screen.cursor, page.cursor);
  }
}

TEST_F(DirectoryTest, FullPageWaitsUnderTheMorePrompt) {
  // The prompt depends on the page being full, not on a further name, so both counts stop on the
  // same screen.
  for (int defined : {320, 321}) {
    SCOPED_TRACE(defined);
    define_first_slots(defined);
    const Outcome outcome = directory("");  // input ends at the key wait
    ASSERT_TRUE(outcome.end);
    EXPECT_EQ(outcome.end->way, RunEnded::Way::input_ended);
    expect_rows(outcome, directory_page(1, 320, true));
    EXPECT_EQ(outcome.text_at(75, 22, 4), " F6 ");  // slot 320, the extended key 40h
  }
}

TEST_F(DirectoryTest, ListsOnlyNonEmptyDefinitionsInSlotOrder) {
  {
    MachineImage image = machine.image();
    // F1 defined first in memory, 'a' after it, 'b' with an empty definition.
    image.write_word(kDefs, 0x030A, 0x1E61);
    image.write_word(kDefs, 0x030C, kDefinitionEnd);
    image.write_word(kDefs, 0x030E, 0x3B00);
    image.write_word(kDefs, 0x0310, kDefinitionEnd);
    image.write_word(kDefs, 0x0312, kDefinitionEnd);
    // Slot order must put a before F1, against the order in memory. The slot of b is not zero, but
    // it points at a bare end marker, so b is left out.
    image.write_word(kDefs, *slot_of_key(0x3B00), 0x030A);
    image.write_word(kDefs, *slot_of_key(0x1E61), 0x030E);
    image.write_word(kDefs, *slot_of_key(0x3062), 0x0312);
  }
  auto snapshot = [&] {
    MachineImage image = machine.image();
    std::vector<std::uint8_t> bytes;
    // The counter has to reach 10000h to end the loop; a 16-bit one would wrap to 0 and never
    // stop.
    for (std::uint32_t offset = 0; offset < 0x10000; ++offset)
      bytes.push_back(image.read_byte(kDefs, static_cast<Offset>(offset)));
    for (Offset offset = 0; offset < 0x20; ++offset)
      bytes.push_back(image.read_byte(placement::kEngineSegment, offset));
    return bytes;
  };
  const std::vector<std::uint8_t> before = snapshot();
  const Outcome outcome = directory("");
  EXPECT_EQ(outcome.text_at(0, 3, 10), "a     F1  ");
  EXPECT_EQ(outcome.row(4), std::string(kScreenColumns, ' '));
  EXPECT_EQ(outcome.screen.cursor, (CursorPosition{10, 3}));
  EXPECT_TRUE(snapshot() == before) << "the directory changed the engine's memory";
}

}  // namespace
}  // namespace farlim
