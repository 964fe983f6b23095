/*
 * Checks how show_list turns entries of position, attribute and text into screen cells and a
 * cursor position. The ShowList tests pass their lists to paint, which runs them on a fresh
 * machine and returns the outcome, so no test sees another's screen. Text, attributes and cursor
 * are then read back from that outcome. The last test needs no machine and checks the arithmetic
 * of an entry alone.
 */
#include "console/screen_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console_primitives.h"
#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

using testing::MachineFixture;
using testing::Outcome;

// Paints the lists one after another on a cleared screen.
Outcome paint(const std::vector<std::vector<ScreenEntry>>& lists) {
  MachineFixture machine;
  return machine.run({}, [&](HostPlatform& host) {
    clear_screen(host);
    for (const auto& list : lists) show_list(host, list);
  });
}

std::string attributes(const Outcome& outcome, int column, int row, int length) {
  std::string result;
  // One hex digit per cell, from the attribute's low four bits: 0x0F gives F; higher bits are
  // dropped.
  for (int i = 0; i < length; ++i)
    result += "0123456789ABCDEF"[outcome.screen.at(column + i, row).attribute % 16];
  return result;
}

TEST(ShowList, PaintsAnEntryAndLeavesTheCursorOnItsLastCharacter) {
  const Outcome outcome = paint({{entry(10, 5, 0x07, "abc")}});
  EXPECT_EQ(outcome.text_at(9, 5, 5), " abc ");
  EXPECT_EQ(attributes(outcome, 10, 5, 3), "777");
  EXPECT_EQ(outcome.screen.cursor, (CursorPosition{12, 5}));
}

TEST(ShowList, TheLastEntryPaintedWinsAndHoldsTheCursor) {
  const Outcome outcome = paint({{entry(10, 5, 0x07, "first"), entry(10, 5, 0x0F, "2nd")},
                                 {entry(40, 7, 0x07, "x"), entry(12, 5, 0x07, "ND")}});
  // "first" becomes "2ndst", then "ND" at column 12 makes it "2nNDt"; the "x" on row 7 leaves no
  // trace here.
  EXPECT_EQ(outcome.text_at(10, 5, 5), "2nNDt");
  EXPECT_EQ(attributes(outcome, 10, 5, 5), "FF777");
  EXPECT_EQ(outcome.screen.cursor, (CursorPosition{13, 5}));
}

// Each cell gets the attribute of its own entry, as the menu's status entry does.
TEST(ShowList, AnEntryInBrightBetweenEntriesInNormal) {
  const Outcome outcome = paint(
      {{entry(20, 16, 0x07, "(currently "), entry(31, 16, 0x0F, "OFF"), entry(34, 16, 0x07, ")")}});
  EXPECT_EQ(outcome.text_at(20, 16, 15), "(currently OFF)");
  // Columns 29 to 35: the end of "(currently ", then OFF, the bracket and one cleared cell, also
  // 7.
  EXPECT_EQ(attributes(outcome, 29, 16, 7), "77FFF77");
}

// A text with trailing blanks erases what a longer one left: 50 characters over 48.
TEST(ShowList, TrailingBlanksEraseALongerText) {
  const std::string longer = "- Program will terminate to set new load address";
  const std::string shorter = "Please hit any key to return to menu" + std::string(14, ' ');
  ASSERT_EQ(longer.size(), 48u);
  ASSERT_EQ(shorter.size(), 50u);
  const Outcome outcome = paint({{entry(17, 19, 0x07, longer)}, {entry(17, 19, 0x07, shorter)}});
  EXPECT_EQ(outcome.row(19), std::string(17, ' ') + shorter + std::string(13, ' '));
  // Trailing blanks count for the cursor too: 17 + 50 - 1 = 66.
  EXPECT_EQ(outcome.screen.cursor, (CursorPosition{66, 19}));
}

// A text past column 79 goes on at the next row, past (79, 24) at (0, 0); nothing scrolls.
TEST(ShowList, WrapsInReadingOrderWithoutScrolling) {
  const Outcome outcome = paint({{entry(78, 3, 0x0F, "abc"), entry(79, 24, 0x07, "yz")}});
  EXPECT_EQ(outcome.text_at(78, 3, 2), "ab");
  EXPECT_EQ(outcome.text_at(0, 4, 1), "c");
  EXPECT_EQ(outcome.screen.at(0, 4).attribute, 0x0F);
  EXPECT_EQ(outcome.text_at(79, 24, 1), "y");
  EXPECT_EQ(outcome.text_at(0, 0, 1), "z");
  EXPECT_EQ(outcome.screen.cursor, (CursorPosition{0, 0}));
}

TEST(ScreenEntry, AnEntryEndsOnItsTextsLastCell) {
  constexpr ScreenEntry made = entry(20, 22, 0x07, "or \"r\" to return");
  EXPECT_EQ(made.length, 16);
  // The escaped quotes count as one character each, so 20 + 16 - 1 = 35.
  EXPECT_EQ(made.end(), (CursorPosition{35, 22}));
}

}  // namespace
}  // namespace farlim
