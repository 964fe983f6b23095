// The file dialog on the host platform: its screens, the stop test, the parse into the FCB of
// the engine's PSP and the name test, with the names typed on standard input.
#include "files/file_dialog.h"

#include <gtest/gtest.h>

#include <string>

#include "console/console_primitives.h"
#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

using testing::MachineFixture;
using testing::Outcome;
using testing::RunOptions;

constexpr Segment kFcbSegment = placement::kEnginePsp;
constexpr Offset kFcb = kEngineFcbOffset;
const std::string kEnter = "\r";

struct Dialogued {
  Outcome outcome;
  std::optional<Naming> naming;
  std::string fcb_name;  // the 11 bytes of name and extension after the dialog
  std::uint8_t drive = 0;
};

class FileDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { machine.load_engine(); }

  // Sets the FCB's drive and its 11 name bytes, as an earlier operation or run left them.
  void leave_in_fcb(std::uint8_t drive, const std::string& name) {
    MachineImage image = machine.image();
    image.write_byte(kFcbSegment, kFcb, drive);
    for (std::size_t i = 0; i < 11; ++i)
      image.write_byte(kFcbSegment, static_cast<Offset>(kFcb + 1 + i), name.at(i));
  }

  // Begin, or Error entry with an error screen, of one operation's dialog, over a screen that
  // holds earlier output on row 0.
  Dialogued dialog(const DialogLayout& layout, const std::string& keys,
                   const ScreenEntry* error = nullptr, RunOptions options = {}) {
    options.keys = keys;
    Dialogued result;
    result.outcome = machine.run(options, [&](HostPlatform& host) {
      write_text(host, "earlier output");
      FileDialog file_dialog(host, EngineBlock(host, placement::kEngineSegment), layout, state);
      result.naming = error ? file_dialog.error_entry(ScreenList(error, 1)) : file_dialog.begin();
    });
    MachineImage image = machine.image();
    result.drive = image.read_byte(kFcbSegment, kFcb);
    for (Offset i = 1; i <= 11; ++i)
      result.fcb_name +=
          static_cast<char>(image.read_byte(kFcbSegment, static_cast<Offset>(kFcb + i)));
    return result;
  }

  MachineFixture machine;
  DialogState state;
};

struct LayoutCase {
  const DialogLayout* layout;
  int prompt_column, prompt_row;
  std::string prompt;
  int field_column;
  std::string hint;  // at (20, prompt row + 2), or none
};

TEST_F(FileDialogTest, EachDialogPaintsPromptFieldAndHintOnAClearedScreen) {
  const LayoutCase cases[] = {
      {&save_dialog, 20, 12, "Please enter file to be saved", 50, ""},
      {&load_dialog, 20, 12, "Please enter file to be loaded", 51, "Use \"stop\" to return"},
      {&merge_dialog, 20, 10, "Please enter file to be merged:", 52, "Use \"stop\" to return"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.prompt);
    leave_in_fcb(3, "OLD     KEY");
    state.field = {'m', 'y', 'k', 'e', 'y', 's', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    const Dialogued shown = dialog(*c.layout, kEnter);
    ASSERT_EQ(shown.naming, Naming::named);
    EXPECT_EQ(shown.drive, 0);  // Begin names the default drive
    EXPECT_EQ(shown.fcb_name, "MYKEYS  KEY");
    const Outcome& screen = shown.outcome;
    std::string prompt_row(80, ' ');
    prompt_row.replace(c.prompt_column, c.prompt.size(), c.prompt);
    prompt_row.replace(c.field_column, 14, "mykeys        ");
    EXPECT_EQ(screen.row(c.prompt_row), prompt_row);
    for (int column = 0; column < 80; ++column) {
      const bool in_field = column >= c.field_column && column < c.field_column + 14;
      EXPECT_EQ(screen.screen.at(column, c.prompt_row).attribute, in_field ? 0x0F : 0x07) << column;
    }
    std::string hint_row(80, ' ');
    hint_row.replace(20, c.hint.size(), c.hint);
    EXPECT_EQ(screen.row(c.prompt_row + 2), hint_row);
    for (int row = 0; row < 25; ++row) {
      if (row == c.prompt_row || row == c.prompt_row + 2) continue;
      EXPECT_EQ(screen.row(row), std::string(80, ' ')) << row;
    }
    EXPECT_EQ(screen.screen.cursor, (CursorPosition{static_cast<std::uint8_t>(c.field_column),
                                                    static_cast<std::uint8_t>(c.prompt_row)}));
  }
}

TEST_F(FileDialogTest, ABlankFieldWithoutAnEarlierNameIsInvalid) {
  const Dialogued refused = dialog(load_dialog, kEnter);
  EXPECT_FALSE(refused.naming);  // still in the dialog when input ended
  EXPECT_EQ(refused.outcome.text_at(20, 20, 29), "INVALID FILE - PLEASE REENTER");
  EXPECT_EQ(refused.outcome.text_at(20, 12, 30), "Please enter file to be loaded");
  EXPECT_EQ(state.dialog_shown, 0xFF);

  const Dialogued retyped = dialog(load_dialog, kEnter + "keys.kdf" + kEnter);
  EXPECT_EQ(retyped.naming, Naming::named);
  EXPECT_EQ(retyped.fcb_name, "KEYS    KDF");
  // The error screen stays under the dialog until the operation paints again.
  EXPECT_EQ(retyped.outcome.text_at(20, 20, 29), "INVALID FILE - PLEASE REENTER");
}

TEST_F(FileDialogTest, ABlankFieldNamesTheFileLastNamedInTheFcb) {
  const Dialogued first = dialog(save_dialog, "first.key" + kEnter);
  EXPECT_EQ(first.fcb_name, "FIRST   KEY");
  // Another operation of a later run, with its own blank field.
  state = DialogState{};
  const Dialogued blank = dialog(merge_dialog, kEnter);
  EXPECT_EQ(blank.naming, Naming::named);
  EXPECT_EQ(blank.fcb_name, "FIRST   KEY");
  EXPECT_EQ(state.dialog_shown, 0);
  // A name without extension takes the extension left in the FCB.
  state = DialogState{};
  EXPECT_EQ(dialog(load_dialog, "other" + kEnter).fcb_name, "OTHER   KEY");
}

TEST_F(FileDialogTest, OnlyLowercaseStopInLoadAndMergeReturns) {
  for (const DialogLayout* layout : {&load_dialog, &merge_dialog}) {
    state = DialogState{};
    leave_in_fcb(0, "OLD     KEY");
    const Dialogued stopped = dialog(*layout, "stopwatch" + kEnter);
    EXPECT_EQ(stopped.naming, Naming::stopped);
    EXPECT_EQ(stopped.fcb_name, "OLD     KEY");  // nothing parsed
    EXPECT_EQ(std::string(state.field.begin(), state.field.end()), "    watch     ");
    // The screen is left as the editor left it: "stopwatch" still shows.
    EXPECT_EQ(stopped.outcome.text_at(layout->field_start.column, layout->field_start.row, 9),
              "stopwatch");
    // The next dialog of the operation shows four blanks where "stop" stood.
    const Dialogued next = dialog(*layout, kEnter);
    EXPECT_EQ(next.outcome.text_at(layout->field_start.column, layout->field_start.row, 14),
              "    watch     ");
    EXPECT_EQ(next.fcb_name, "WATCH   KEY");
  }
  leave_in_fcb(0, "OLD     KEY");
  for (const std::string word : {"STOP", "Stop", "stoP"}) {
    state = DialogState{};
    const Dialogued named = dialog(load_dialog, word + kEnter);
    EXPECT_EQ(named.naming, Naming::named) << word;
    EXPECT_EQ(named.fcb_name, "STOP    KEY") << word;
  }
  state = DialogState{};
  const Dialogued save = dialog(save_dialog, "stop" + kEnter);
  EXPECT_EQ(save.naming, Naming::named);
  EXPECT_EQ(save.fcb_name, "STOP    KEY");
}

TEST_F(FileDialogTest, AllFourteenCellsOfEachFieldAreTyped) {
  for (const DialogLayout* layout : {&save_dialog, &load_dialog, &merge_dialog}) {
    state = DialogState{};
    const Dialogued typed = dialog(*layout, "abcdefgh.kdf12" + kEnter);
    EXPECT_EQ(std::string(state.field.begin(), state.field.end()), "abcdefgh.kdf12");
    EXPECT_EQ(typed.outcome.text_at(layout->field_start.column, layout->field_start.row, 15),
              "abcdefgh.kdf12 ");
    EXPECT_EQ(typed.outcome.screen.cursor, layout->field_start);  // back from the end cell
    EXPECT_EQ(typed.fcb_name, "ABCDEFGHKDF");
  }
}

TEST_F(FileDialogTest, OneSeparatorBeforeTheNameIsSkipped) {
  for (const std::string typed : {",keys", " ; keys", "  keys"}) {
    state = DialogState{};
    leave_in_fcb(0, "OLD     KEY");
    EXPECT_EQ(dialog(load_dialog, typed + kEnter).fcb_name, "KEYS    KEY") << typed;
  }
}

TEST_F(FileDialogTest, WildcardsAndInvalidDrivesAreInvalidNames) {
  for (const std::string name : {"a*.key", "key?", "q:keys", "*.*"}) {
    state = DialogState{};
    leave_in_fcb(0, "OLD     KEY");
    const Dialogued refused = dialog(save_dialog, name + kEnter);
    EXPECT_FALSE(refused.naming) << name;
    EXPECT_EQ(refused.outcome.text_at(20, 20, 29), "INVALID FILE - PLEASE REENTER") << name;
  }
  // A drive that the host maps is valid, and Error entry keeps the drive typed earlier.
  leave_in_fcb(0, "OLD     KEY");
  RunOptions with_drive_a;
  with_drive_a.drives['A'] = machine.dir().string();
  state = DialogState{};
  const Dialogued drive = dialog(save_dialog, "a:k1" + kEnter, nullptr, with_drive_a);
  EXPECT_EQ(drive.naming, Naming::named);
  EXPECT_EQ(drive.drive, 1);
  const ScreenEntry open_error = entry(20, 20, 0x07, "OPEN ERROR");
  state = DialogState{};
  const Dialogued again = dialog(save_dialog, "k2" + kEnter, &open_error, with_drive_a);
  EXPECT_EQ(again.naming, Naming::named);
  EXPECT_EQ(again.drive, 1);
  EXPECT_EQ(again.fcb_name, "K2      KEY");
}

TEST_F(FileDialogTest, ErrorEntryPaintsTheDialogAndTheErrorScreen) {
  leave_in_fcb(0, "OLD     KEY");
  const ScreenEntry read_error = entry(20, 20, 0x07, "READ ERROR");
  const Dialogued entered = dialog(merge_dialog, kEnter, &read_error);
  EXPECT_EQ(entered.naming, Naming::named);
  EXPECT_EQ(entered.outcome.text_at(20, 10, 31), "Please enter file to be merged:");
  EXPECT_EQ(entered.outcome.text_at(20, 20, 10), "READ ERROR");
  EXPECT_EQ(entered.outcome.row(0), std::string(80, ' '));  // on a cleared screen
  EXPECT_EQ(state.dialog_shown, 0xFF);
}

TEST_F(FileDialogTest, CommandLineFinishStartsANewLineOnAClearedScreenAfterAnError) {
  auto finish = [&](std::uint8_t shown) {
    state.dialog_shown = shown;
    RunOptions options;
    return machine.run(options, [&](HostPlatform& host) {
      host.set_cursor_position({0, 2});
      write_text(host, "banner");
      FileDialog(host, EngineBlock(host, placement::kEngineSegment), load_dialog, state)
          .command_line_finish();
    });
  };
  const Outcome clean = finish(0);
  EXPECT_EQ(clean.text_at(0, 2, 6), "banner");
  EXPECT_EQ(clean.screen.cursor, (CursorPosition{6, 2}));
  const Outcome after_error = finish(0xFF);
  EXPECT_EQ(after_error.row(2), std::string(80, ' '));
  EXPECT_EQ(after_error.screen.cursor, (CursorPosition{0, 3}));  // the clear leaves the cursor
}

}  // namespace
}  // namespace farlim
