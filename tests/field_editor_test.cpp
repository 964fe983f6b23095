// The field editor on the host platform: keys scripted on standard input as a terminal sends
// them, and key words that no terminal sends stored straight into the BIOS keyboard buffer.
#include "console/field_editor.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

using testing::MachineFixture;
using testing::Outcome;
using testing::RunOptions;

const std::string kRight = "\x1b[C", kLeft = "\x1b[D", kUp = "\x1b[A", kDown = "\x1b[B";
const std::string kBackspace = "\x7f", kEnter = "\r";

// Both start and end are cells of the field, and the buffer has one byte for each cell: columns 51
// to 64 need 14 bytes.
struct Field {
  CursorPosition start, end;
  std::string buffer;  // what the field holds before editing
};

// The buffers are in the order of the fields passed in, with the contents the editor left in them.
struct Edited {
  Outcome outcome;
  std::vector<std::string> buffers;
};

class FieldEditorTest : public ::testing::Test {
 protected:
  void SetUp() override { machine.load_engine(); }

  // Runs the editor once on the test machine and returns the screen and the buffers. The editor
  // works on copies in the result, so the constant fields can be used again by other tests. The
  // optional callback prepares the screen before editing starts.
  Edited edit(std::vector<Field> fields, const std::string& keys,
              std::initializer_list<KeyWord> stored = {},
              const std::function<void(HostPlatform&)>& before = {}) {
    Edited edited;
    // All buffers are added before any span is taken. Adding one later could move the strings and
    // leave the spans in the field list dangling.
    for (const Field& field : fields) edited.buffers.push_back(field.buffer);
    RunOptions options;
    options.keys = keys;
    options.stored_keys = stored;
    edited.outcome = machine.run(options, [&](HostPlatform& host) {
      if (before) before(host);
      std::vector<FieldEntry> list;
      for (std::size_t i = 0; i < fields.size(); ++i)
        list.push_back({fields[i].start, fields[i].end, std::span<char>(edited.buffers[i])});
      edit_fields(host, list);
    });
    return edited;
  }

  MachineFixture machine;
};

// Must stay above kLoadField, which copies it: globals in one file are initialised in the order
// they are written.
const std::string kBlanks(14, ' ');
const Field kLoadField{{51, 12}, {64, 12}, kBlanks};

TEST_F(FieldEditorTest, EnterAtOnceKeepsTheBuffer) {
  const Edited edited = edit({{{51, 12}, {64, 12}, "old name      "}}, kEnter);
  EXPECT_FALSE(edited.outcome.end);
  EXPECT_EQ(edited.buffers[0], "old name      ");
  EXPECT_EQ(edited.outcome.screen.cursor, (CursorPosition{51, 12}));
}

// The 14th character goes into the end cell (64, 12), and the cursor then jumps to the start of
// the next field, which for a single field is its own start. So O lands on A at column 51 and the
// cursor moves on to 52.
TEST_F(FieldEditorTest, FourteenCharactersFillTheFieldAndTheFifteenthReplacesTheFirst) {
  const Edited full = edit({kLoadField}, "ABCDEFGHIJKLMN" + kEnter);
  EXPECT_EQ(full.buffers[0], "ABCDEFGHIJKLMN");
  EXPECT_EQ(full.outcome.text_at(51, 12, 14), "ABCDEFGHIJKLMN");
  for (int column = 51; column <= 64; ++column)
    EXPECT_EQ(full.outcome.screen.at(column, 12).attribute, 0x0F) << column;
  EXPECT_EQ(full.outcome.screen.cursor, (CursorPosition{51, 12}));

  const Edited again = edit({kLoadField}, "ABCDEFGHIJKLMNO" + kEnter);
  EXPECT_EQ(again.buffers[0], "OBCDEFGHIJKLMN");
  EXPECT_EQ(again.outcome.screen.cursor, (CursorPosition{52, 12}));
}

// In the last case ABCD leaves the cursor at column 55 and two Lefts bring it to 53, where x
// replaces C. Right then passes over D without changing it, y goes into column 55, and the cursor
// ends at 56.
TEST_F(FieldEditorTest, ArrowsStayInsideTheField) {
  // Right at the end cell and Left at the start cell change nothing; Up and Down never do.
  const Edited right = edit({kLoadField}, "ABCDEFGHIJKLM" + kRight + kRight + kUp + "X" + kEnter);
  EXPECT_EQ(right.buffers[0], "ABCDEFGHIJKLMX");
  const Edited left = edit({kLoadField}, kLeft + kDown + "X" + kEnter);
  EXPECT_EQ(left.buffers[0], "X" + std::string(13, ' '));
  const Edited moved = edit({kLoadField}, "ABCD" + kLeft + kLeft + "x" + kRight + "y" + kEnter);
  EXPECT_EQ(moved.buffers[0], "ABxDy" + std::string(9, ' '));
  EXPECT_EQ(moved.outcome.screen.cursor, (CursorPosition{56, 12}));
}

// Two Rights put the cursor on column 53, so Backspace blanks column 52, byte 1 of the buffer, and
// stays there. At the start cell there is nothing to the left in a field, and neither buffer nor
// cursor changes.
TEST_F(FieldEditorTest, BackspaceErasesTheCellToTheLeftInItsOwnAttribute) {
  // The cell (52, 12) carries attribute 70h before editing: the blank keeps it.
  const Edited edited = edit({{{51, 12}, {64, 12}, "abcdefghijklmn"}},
                             kRight + kRight + kBackspace + kEnter, {}, [](HostPlatform& host) {
                               // Only the screen gets the Q. The buffer still holds b at this
                               // cell, which shows that the screen and the buffer are separate
                               // until a key changes both.
                               host.set_cursor_position({52, 12});
                               host.write_char_and_attribute('Q', 0x70);
                             });
  EXPECT_EQ(edited.buffers[0], "a cdefghijklmn");
  EXPECT_EQ(edited.outcome.screen.at(52, 12).character, ' ');
  EXPECT_EQ(edited.outcome.screen.at(52, 12).attribute, 0x70);
  EXPECT_EQ(edited.outcome.screen.cursor, (CursorPosition{52, 12}));

  const Edited at_start = edit({{{51, 12}, {64, 12}, "abcdefghijklmn"}}, kBackspace + kEnter);
  EXPECT_EQ(at_start.buffers[0], "abcdefghijklmn");
  EXPECT_EQ(at_start.outcome.screen.cursor, (CursorPosition{51, 12}));
}

// Five characters are taken, Z, 9, blank, ! and y, so the cursor ends at 51 + 5 = 56. A dropped
// key neither stores a byte nor moves the cursor.
TEST_F(FieldEditorTest, OnlyCharactersFromBlankToLowercaseYAreTaken) {
  // 'z', '~', '{', '|', '}', ß (E1h in code page 437) and control codes are
  // dropped; capitals, digits, blanks and punctuation are taken.
  const Edited edited = edit({kLoadField}, "z~{|}Z9 !y\t\x01\xc3\x9f" + kEnter);
  EXPECT_EQ(edited.buffers[0], "Z9 !y" + std::string(9, ' '));
  EXPECT_EQ(edited.outcome.screen.cursor, (CursorPosition{56, 12}));
}

TEST_F(FieldEditorTest, KeyWordsThatDoNothing) {
  // Tab, Esc, Ctrl-A, ß, 'z', F1 (scan 3Bh would be ';'), Home ('G'), Del ('S'), Up, Down,
  // Alt-H (scan 23h would be '#'), an extended key with scan code 08h (would be Backspace).
  const std::initializer_list<KeyWord> ignored = {0x0F09, 0x011B, 0x1E01, 0x00E1, 0x2C7A, 0x3B00,
                                                  0x4700, 0x5300, 0x4800, 0x5000, 0x2300, 0x0800};
  const Edited edited =
      edit({{{51, 12}, {64, 12}, "x" + std::string(13, ' ')}}, kRight + kEnter, ignored);
  EXPECT_EQ(edited.buffers[0], "x" + std::string(13, ' '));
  // The buffer starts with x but the row is blank: the editor does not paint the buffers it is
  // given. Whoever calls it has to show the old contents first.
  EXPECT_EQ(edited.outcome.text_at(51, 12, 14), std::string(14, ' '));
  EXPECT_EQ(edited.outcome.screen.cursor, (CursorPosition{52, 12}));
}

// Only the low byte, 0Dh, decides; the scan code in the high byte may be anything. The stored word
// 1E61h types an a first. The text on standard input has no carriage return, and none of it may
// reach the buffer.
TEST_F(FieldEditorTest, AnyKeyWordWithCarriageReturnEndsEditing) {
  for (const int enter_word : {0x1C0D, 0xE00D, 0x000D, 0x320D}) {
    const auto enter = static_cast<KeyWord>(enter_word);
    const Edited edited = edit({kLoadField}, "never typed", {0x1E61, enter});
    EXPECT_FALSE(edited.outcome.end) << std::hex << enter;
    EXPECT_EQ(edited.buffers[0], "a" + std::string(13, ' ')) << std::hex << enter;
  }
}

TEST_F(FieldEditorTest, CtrlBreakEndsTheProgram) {
  // The literal is split after \x03 because a hex escape takes in every hex digit that follows:
  // joined, c and d would become part of it.
  const Edited edited = edit({kLoadField},
                             "ab\x03"
                             "cd" +
                                 kEnter);
  // Stops the test here if the program did not end, since the next lines dereference the optional.
  ASSERT_TRUE(edited.outcome.end);
  EXPECT_EQ(edited.outcome.end->way, RunEnded::Way::ctrl_break);
  EXPECT_EQ(edited.outcome.end->exit_status, 0);
}

// Fields A and B lie on one row with columns 14 to 19 between them belonging to neither.
const Field kFieldA{{10, 5}, {13, 5}, "    "};
const Field kFieldB{{20, 5}, {23, 5}, "    "};

// The eighth character fills the end cell of B and sends the cursor back to (10, 5), where X
// replaces a.
TEST_F(FieldEditorTest, TypingIntoAnEndCellJumpsToTheNextFieldAndFromTheLastToTheFirst) {
  const Edited to_b = edit({kFieldA, kFieldB}, "abcd" + kEnter);
  EXPECT_EQ(to_b.buffers[0], "abcd");
  EXPECT_EQ(to_b.outcome.screen.cursor, (CursorPosition{20, 5}));

  const Edited around = edit({kFieldA, kFieldB}, "abcdefghX" + kEnter);
  EXPECT_EQ(around.buffers[0], "Xbcd");
  EXPECT_EQ(around.buffers[1], "efgh");
  EXPECT_EQ(around.outcome.screen.cursor, (CursorPosition{11, 5}));
}

// After abc the cursor is on A's end cell, and Right has no field cell to go to, so X is typed
// there. After abcd it is on B's start cell, where Left and Backspace do nothing and Y becomes B's
// first byte.
TEST_F(FieldEditorTest, ArrowsAndBackspaceNeverCrossAGap) {
  const Edited right = edit({kFieldA, kFieldB}, "abc" + kRight + "X" + kEnter);
  EXPECT_EQ(right.buffers[0], "abcX");
  EXPECT_EQ(right.buffers[1], "    ");
  const Edited left = edit({kFieldA, kFieldB}, "abcd" + kLeft + kBackspace + "Y" + kEnter);
  EXPECT_EQ(left.buffers[0], "abcd");
  EXPECT_EQ(left.buffers[1], "Y   ");
}

// Here column 14 starts the second field, so the first Right goes from 13 to 14 and the second to
// 15, where X is byte 1 of that field.
TEST_F(FieldEditorTest, ArrowsAndBackspaceCrossIntoATouchingField) {
  const Field touching{{14, 5}, {17, 5}, "    "};
  const Edited right = edit({kFieldA, touching}, "abc" + kRight + kRight + "X" + kEnter);
  EXPECT_EQ(right.buffers[0], "abc ");
  EXPECT_EQ(right.buffers[1], " X  ");
  // Backspace at (14, 5) erases (13, 5), byte 3 of the first field.
  const Edited erased = edit({kFieldA, touching}, "abcd" + kBackspace + kEnter);
  EXPECT_EQ(erased.buffers[0], "abc ");
  EXPECT_EQ(erased.outcome.text_at(10, 5, 4), "abc ");
  EXPECT_EQ(erased.outcome.screen.cursor, (CursorPosition{13, 5}));
}

// The byte index is 80 * (row - 5) + column, so E at (79, 5) is byte 79 and F at (0, 6) is byte
// 80. Column 79 of row 5 is not the end cell, so typing there just goes on to the next row.
TEST_F(FieldEditorTest, ATwoRowFieldGivesEachRowEightyBytes) {
  const std::string eighty = std::string(79, '.') + "E";
  const Edited edited = edit({{{0, 5}, {79, 6}, std::string(160, ' ')}}, eighty + "Fg" + kEnter);
  EXPECT_EQ(edited.buffers[0].substr(0, 80), eighty);
  EXPECT_EQ(edited.buffers[0].substr(80, 3), "Fg ");
  EXPECT_EQ(edited.outcome.text_at(0, 6, 3), "Fg ");
  EXPECT_EQ(edited.outcome.screen.cursor, (CursorPosition{2, 6}));
  // Left from the first cell of the second row goes back to the end of the first.
  const Edited back =
      edit({{{0, 5}, {79, 6}, std::string(160, ' ')}}, eighty + kLeft + "e" + kEnter);
  EXPECT_EQ(back.buffers[0][79], 'e');
}

// The target is a word with the row in the high byte and the column less 1 in the low byte. Taking
// 1 from column 0 must not borrow from the row: 0700h gives 07FFh, not 06FFh.
TEST(FindField, JumpTargetIsTheCellBeforeTheNextStartInTheColumnByteAlone) {
  char a[4], b[4];
  const FieldEntry fields[] = {{{10, 5}, {13, 5}, a}, {{0, 7}, {3, 7}, b}};
  EXPECT_EQ(find_field(fields, {9, 5}).field, std::nullopt);
  EXPECT_EQ(find_field(fields, {11, 5}).field, 0u);
  // A cell inside a field that is not its end cell gives target 0, meaning no jump.
  EXPECT_EQ(find_field(fields, {11, 5}).jump_target, 0);
  EXPECT_EQ(find_field(fields, {13, 5}).jump_target, 0x07FF);  // column 0 less 1 is FFh, row 7
  // The last field wraps to the first: start (10, 5) gives row 05h and column 0Ah - 1 = 09h.
  EXPECT_EQ(find_field(fields, {3, 7}).jump_target, 0x0509);
  EXPECT_EQ(find_field(fields, {14, 5}).field, std::nullopt);
  EXPECT_EQ(find_field(fields, {4, 7}).field, std::nullopt);
}

}  // namespace
}  // namespace farlim
