#include "console/console_primitives.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

using testing::MachineFixture;
using testing::Outcome;
using testing::RunOptions;

constexpr Segment kBios = pc::kBiosDataSegment;

struct WrapCase {
  CursorPosition given;
  CursorPosition wrapped;
};

class WrapCursor : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WrapCursor, BringsAOneStepMoveBackOnTheScreen) {
  EXPECT_EQ(wrap_cursor(GetParam().given), GetParam().wrapped);
}

INSTANTIATE_TEST_SUITE_P(Rules, WrapCursor,
                         ::testing::Values(WrapCase{{0xFF, 0}, {79, 24}},   // left of (0, 0)
                                           WrapCase{{80, 24}, {0, 0}},      // right of (79, 24)
                                           WrapCase{{0xFF, 10}, {79, 9}},
                                           WrapCase{{80, 10}, {0, 11}},
                                           WrapCase{{80, 9}, {0, 10}},
                                           WrapCase{{40, 0xFF}, {40, 24}},  // up from row 0
                                           WrapCase{{40, 25}, {40, 0}},     // down from row 24
                                           WrapCase{{40, 12}, {40, 12}},
                                           WrapCase{{79, 24}, {79, 24}}));

// Fills every cell with a character of its row ('A' for row 0 ...) in an attribute of its row.
void fill_screen(Platform& platform) {
  for (std::uint8_t row = 0; row < kScreenRows; ++row)
    for (std::uint8_t column = 0; column < kScreenColumns; ++column) {
      platform.set_cursor_position({column, row});
      platform.write_char_and_attribute(static_cast<std::uint8_t>('A' + row % 26),
                                        static_cast<std::uint8_t>(0x10 + row));
    }
}

struct WriteCase {
  CursorPosition start;
  std::string text;
  CursorPosition after;
};

class WriteText : public ::testing::TestWithParam<WriteCase> {};

// The text goes on in reading order, takes the attributes already there, and never scrolls.
TEST_P(WriteText, WritesInReadingOrderAndReturnsTheNextCell) {
  const WriteCase& c = GetParam();
  MachineFixture machine;
  CursorPosition returned{};
  const Outcome outcome = machine.run({}, [&](HostPlatform& host) {
    fill_screen(host);
    host.set_cursor_position(c.start);
    returned = write_text(host, c.text);
  });
  EXPECT_EQ(returned, c.after);
  EXPECT_EQ(outcome.screen.cursor, c.after);
  CursorPosition at = c.start;
  for (char character : c.text) {
    const Cell& cell = outcome.screen.at(at.column, at.row);
    EXPECT_EQ(cell.character, static_cast<std::uint8_t>(character));
    EXPECT_EQ(cell.attribute, 0x10 + at.row) << "the cell keeps its attribute";
    at = wrap_cursor({static_cast<std::uint8_t>(at.column + 1), at.row});
  }
  // Everything else is as it was: nothing scrolled.
  int written = 0;
  for (int row = 0; row < kScreenRows; ++row)
    for (int column = 0; column < kScreenColumns; ++column)
      if (outcome.screen.at(column, row).character != 'A' + row % 26) ++written;
  EXPECT_EQ(written, static_cast<int>(c.text.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteText,
                         ::testing::Values(WriteCase{{10, 5}, "abc", {13, 5}},
                                           WriteCase{{76, 3}, "wxyz", {0, 4}},
                                           WriteCase{{79, 24}, "z", {0, 0}},
                                           WriteCase{{78, 24}, "xyz", {1, 0}}));

TEST(NewLine, MovesToTheStartOfTheNextRowAndChangesNothing) {
  MachineFixture machine;
  ScreenImage before;
  const Outcome outcome = machine.run({}, [&](HostPlatform& host) {
    fill_screen(host);
    host.set_cursor_position({37, 5});
    before = host.video().image();
    new_line(host);
  });
  EXPECT_EQ(outcome.screen.cursor, (CursorPosition{0, 6}));
  EXPECT_EQ(outcome.screen.cells, before.cells);
}

// On row 24 the screen scrolls up one line; the new row is blank in the attribute that (0, 24)
// had, not in that of the cell under the cursor.
TEST(NewLine, OnTheLastRowScrollsAndFillsWithTheAttributeOfTheRowStart) {
  MachineFixture machine;
  ScreenImage before;
  const Outcome outcome = machine.run({}, [&](HostPlatform& host) {
    fill_screen(host);
    host.set_cursor_position({0, 24});
    host.write_char_and_attribute('s', 0x1E);
    host.set_cursor_position({37, 24});
    host.write_char_and_attribute('t', 0x70);
    before = host.video().image();
    new_line(host);
  });
  EXPECT_EQ(outcome.screen.cursor, (CursorPosition{0, 24}));
  for (int row = 0; row < 24; ++row)
    for (int column = 0; column < kScreenColumns; ++column)
      ASSERT_EQ(outcome.screen.at(column, row), before.at(column, row + 1))
          << "(" << column << ", " << row << ")";
  for (int column = 0; column < kScreenColumns; ++column)
    ASSERT_EQ(outcome.screen.at(column, 24), (Cell{0x20, 0x1E})) << "column " << column;
}

TEST(ClearScreen, LeavesTheCursorForTheNextNewLine) {
  MachineFixture machine;
  const Outcome outcome = machine.run({}, [&](HostPlatform& host) {
    fill_screen(host);
    host.set_cursor_position({10, 7});
    clear_screen(host);
    new_line(host);
  });
  for (const Cell& cell : outcome.screen.cells) ASSERT_EQ(cell, (Cell{0x20, 0x07}));
  EXPECT_EQ(outcome.screen.cursor, (CursorPosition{0, 8}));
}

struct RingCase {
  Offset head;
  Offset tail;
  KeyWord stored;  // the word at the head
  Offset next_head;
};

class ReadRawKey : public ::testing::TestWithParam<RingCase> {};

TEST_P(ReadRawKey, TakesTheOldestKeyAndAdvancesTheHead) {
  const RingCase& c = GetParam();
  MachineFixture machine;
  KeyWord key = 0xABCD;
  Offset head = 0;
  Offset tail = 0;
  machine.run({}, [&](HostPlatform& host) {
    host.write_word(kBios, 0x001A, c.head);
    host.write_word(kBios, 0x001C, c.tail);
    host.write_word(kBios, c.head, c.stored);
    key = read_raw_key(host);
    head = host.read_word(kBios, 0x001A);
    tail = host.read_word(kBios, 0x001C);
  });
  EXPECT_EQ(key, c.stored);
  EXPECT_EQ(head, c.next_head);
  EXPECT_EQ(tail, c.tail);
}

INSTANTIATE_TEST_SUITE_P(Ring, ReadRawKey,
                         ::testing::Values(RingCase{0x001E, 0x0020, 0x1E61, 0x0020},
                                           RingCase{0x003C, 0x001E, 0x3B00, 0x001E},  // wraps
                                           RingCase{0x003C, 0x0024, 0x1C0D, 0x001E},
                                           RingCase{0x0030, 0x0032, 0x0000, 0x0032}));  // Ctrl-Break

// An empty buffer is waited on; a key that arrives during the wait is returned.
TEST(ReadRawKey, WaitsOnAnEmptyBufferForAKeyThatComesLater) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  std::atomic<bool> written{false};
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    written = true;
    ASSERT_EQ(::write(pipe_ends[1], "a", 1), 1);
  });
  MachineFixture machine;
  RunOptions options;
  options.input_fd = pipe_ends[0];
  KeyWord key = 0;
  bool was_written = false;
  const Outcome outcome = machine.run(options, [&](HostPlatform& host) {
    key = read_raw_key(host);
    was_written = written;
  });
  typist.join();
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_FALSE(outcome.end.has_value());
  EXPECT_TRUE(was_written);
  EXPECT_EQ(key & 0xFF, 'a');
}

// With input at its end and the buffer empty, the wait ends the run with status 3.
TEST(ReadRawKey, EndsTheRunWhenInputHasEnded) {
  MachineFixture machine;
  const Outcome outcome = machine.run({}, [](HostPlatform& host) { read_raw_key(host); });
  ASSERT_TRUE(outcome.end.has_value());
  EXPECT_EQ(outcome.end->way, RunEnded::Way::input_ended);
  EXPECT_EQ(outcome.end->exit_status, 3);
}

}  // namespace
}  // namespace farlim
