#include "driver/main_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/definition_area.h"
#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

using testing::MachineFixture;
using testing::Outcome;
using testing::RunOptions;

constexpr Segment kDefs = placement::kDefsSegment;

struct Painted {
  int column;
  int row;
  std::uint8_t attribute;
  std::string text;
  int length;
};

// The menu as it is to look: each entry's column, row, attribute and text.
std::vector<Painted> menu_table(const std::string& status) {
  return {
      {20, 1, 0x07, "FARLIM MENU" + std::string(35, ' '), 46},
      {27, 2, 0x07, std::string(11, ' '), 11},
      {20, 4, 0x07, "1 - Display directory", 21},
      {20, 6, 0x07, "2 - Display translation of key", 30},
      {20, 8, 0x07, "3 - Save file", 13},
      {20, 10, 0x07, "4 - Load file", 13},
      {20, 12, 0x07, "5 - Merge file", 14},
      {20, 14, 0x07, "6 - Clear current key definitions", 33},
      {20, 16, 0x07, "7 - Switch status (currently ", 29},
      {49, 16, 0x0F, status, 3},
      {52, 16, 0x07, ")", 1},
      {20, 18, 0x07, std::string(44, ' '), 44},
      {20, 20, 0x07, "Please enter number of desired function", 39},
      {20, 22, 0x07, "or \"r\" to return", 16},
  };
}

ScreenImage menu_screen(const std::string& status) {
  ScreenImage screen;
  for (const Painted& entry : menu_table(status)) {
    EXPECT_EQ(static_cast<int>(entry.text.size()), entry.length) << entry.text;
    for (int i = 0; i < entry.length; ++i)
      screen.at(entry.column + i, entry.row) =
          Cell{static_cast<std::uint8_t>(entry.text[i]), entry.attribute};
  }
  screen.cursor = {37, 22};
  return screen;
}

void expect_screen(const ScreenImage& shown, const ScreenImage& wanted) {
  for (int row = 0; row < kScreenRows; ++row)
    for (int column = 0; column < kScreenColumns; ++column) {
      const Cell& a = shown.at(column, row);
      const Cell& b = wanted.at(column, row);
      ASSERT_TRUE(a == b) << "(" << column << ", " << row << "): '" << a.character << "' "
                          << int(a.attribute) << ", wanted '" << b.character << "' "
                          << int(b.attribute);
    }
  EXPECT_EQ(shown.cursor, wanted.cursor);
}

class MainMenu : public ::testing::Test {
 protected:
  MainMenu() { machine.load_engine(kWords); }

  Outcome run(const std::string& keys, const std::string& dos_version = "5.00",
              const std::vector<KeyWord>& stored_keys = {}) {
    RunOptions options;
    options.keys = keys;
    options.dos_version = dos_version;
    options.stored_keys = stored_keys;
    return machine.run(options);
  }
  std::uint8_t engine_status() {
    MachineImage image = machine.image();
    return machine.block(image).byte(engine_field::engine_status);
  }
  // A definition for 'a' and an area of another size, so that a clear shows.
  void define_a_key() {
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    image.write_word(kDefs, 0x030A, 0x1E61);
    image.write_word(kDefs, 0x030C, kDefinitionEnd);
    image.write_word(kDefs, 0x00C2, 0x030A);
    block.set_word(engine_field::data_end, 0x030E);
    block.set_word(engine_field::free_words, 3);
    rebuild_free_area(block);
  }
  bool cleared() {
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    return next_defined_slot(image, kDefs, 0) == kSlotTableEnd && block.data_end() == 0x030A &&
           block.free_words() == kWords && block.area_end() == 0x030A + 2 * kWords + 2;
  }

  static constexpr std::uint16_t kWords = 100;
  MachineFixture machine;
};

void expect_ended(const Outcome& outcome, RunEnded::Way way) {
  ASSERT_TRUE(outcome.end.has_value());
  EXPECT_EQ(outcome.end->way, way);
}

TEST_F(MainMenu, IsPaintedCellForCellWithTheCursorBehindThePrompt) {
  const Outcome outcome = run("r");
  expect_ended(outcome, RunEnded::Way::normal);
  expect_screen(outcome.screen, menu_screen("ON "));
}

TEST_F(MainMenu, ShowsOffInBright) {
  MachineImage image = machine.image();
  machine.block(image).set_byte(engine_field::engine_status, 0xFF);
  expect_screen(run("r").screen, menu_screen("OFF"));
}

// Keys that are no choice paint the menu again: the cleared notice is gone and the cursor
// stands behind the prompt again. Only the character code counts.
struct OtherKey {
  std::string name;
  std::vector<KeyWord> keys;  // after '6'
};

class MenuOtherKeys : public MainMenu, public ::testing::WithParamInterface<OtherKey> {};

TEST_P(MenuOtherKeys, RepaintTheMenuAndChangeNothing) {
  std::vector<KeyWord> keys{0x0736};  // '6'
  keys.insert(keys.end(), GetParam().keys.begin(), GetParam().keys.end());
  const Outcome outcome = run("", "5.00", keys);
  expect_ended(outcome, RunEnded::Way::input_ended);
  expect_screen(outcome.screen, menu_screen("ON "));
  EXPECT_EQ(engine_status(), 0x00);
}

INSTANTIATE_TEST_SUITE_P(Keys, MenuOtherKeys,
                         ::testing::Values(OtherKey{"UpperR", {0x1352}}, OtherKey{"Zero", {0x0B30}},
                                           OtherKey{"Nine", {0x0A39}}, OtherKey{"F1", {0x3B00}},
                                           OtherKey{"Up", {0x4800}},
                                           OtherKey{"RWithAnotherScanCode", {0x3B52}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(MainMenu, AnRWithAnyScanCodeReturns) {
  expect_ended(run("", "5.00", {0x3B72}), RunEnded::Way::normal);
}

TEST_F(MainMenu, ClearKeepsTheMenuWithTheNoticeOnTheLastRow) {
  define_a_key();
  const Outcome outcome = run("6");
  expect_ended(outcome, RunEnded::Way::input_ended);
  ScreenImage wanted = menu_screen("ON ");
  const std::string notice = "Key definitions cleared ";
  for (int i = 0; i < 24; ++i) wanted.at(30 + i, 24) = Cell{static_cast<std::uint8_t>(notice[i]), 0x07};
  wanted.cursor = {53, 24};
  expect_screen(outcome.screen, wanted);
  EXPECT_TRUE(cleared());
}

TEST_F(MainMenu, ClearTwiceLeavesTheNoticeAndClearsAgain) {
  define_a_key();
  const Outcome outcome = run("66");
  expect_ended(outcome, RunEnded::Way::input_ended);
  EXPECT_EQ(outcome.text_at(30, 24, 24), "Key definitions cleared ");
  EXPECT_EQ(outcome.screen.cursor, (CursorPosition{53, 24}));
  EXPECT_EQ(outcome.text_at(20, 22, 16), "or \"r\" to return");
  EXPECT_TRUE(cleared());
}

TEST_F(MainMenu, ClearThenReturnEndsWithTheMenuAndTheNotice) {
  const Outcome outcome = run("6r");
  expect_ended(outcome, RunEnded::Way::normal);
  EXPECT_EQ(outcome.text_at(20, 1, 11), "FARLIM MENU");
  EXPECT_EQ(outcome.text_at(30, 24, 24), "Key definitions cleared ");
  EXPECT_EQ(outcome.screen.cursor, (CursorPosition{53, 24}));
  EXPECT_EQ(outcome.output.find("FARLIM1 execution terminated"), std::string::npos);
}

TEST_F(MainMenu, SwitchRepaintsWithTheNewStatus) {
  expect_screen(run("7").screen, menu_screen("OFF"));
  EXPECT_EQ(engine_status(), 0xFF);
  expect_screen(run("7").screen, menu_screen("ON "));
  EXPECT_EQ(engine_status(), 0x00);
  expect_screen(run("77").screen, menu_screen("ON "));
  EXPECT_EQ(engine_status(), 0x00);
}

TEST_F(MainMenu, UnloadUnderDos5IsRefusedUnderTheMenu) {
  const Outcome outcome = run("8");
  expect_ended(outcome, RunEnded::Way::input_ended);
  ScreenImage wanted = menu_screen("ON ");
  const std::string refusal = "Can not perform this function under DOS 2.0";
  for (int i = 0; i < 43; ++i) wanted.at(20 + i, 24) = Cell{static_cast<std::uint8_t>(refusal[i]), 0x07};
  wanted.cursor = {62, 24};
  expect_screen(outcome.screen, wanted);
  MachineImage image = machine.image();
  EXPECT_EQ(image.read_word(0, 0x5A), placement::kEngineSegment);
}

// The key after the refusal is a choice: '7' switches and repaints, 'r' returns.
TEST_F(MainMenu, TheKeyAfterTheRefusalIsAChoice) {
  const Outcome switched = run("87");
  expect_screen(switched.screen, menu_screen("OFF"));
  const Outcome returned = run("8r");
  expect_ended(returned, RunEnded::Way::normal);
  EXPECT_EQ(returned.text_at(20, 24, 43), "Can not perform this function under DOS 2.0");
}

TEST_F(MainMenu, UnloadUnderDos1ShowsTheNoticeOnAClearedScreen) {
  const Outcome outcome = run("8", "1.10");
  expect_ended(outcome, RunEnded::Way::through_engine);
  EXPECT_EQ(outcome.end->handed_over, 0);
  ScreenImage wanted;
  const std::string notice = "FARLIM unloaded";
  for (int i = 0; i < 15; ++i) wanted.at(30 + i, 10) = Cell{static_cast<std::uint8_t>(notice[i]), 0x07};
  wanted.cursor = {44, 10};
  expect_screen(outcome.screen, wanted);
  MachineImage image = machine.image();
  EXPECT_EQ(image.read_word(0, 0x5A), pc::kBiosKeyboardSegment);
  EXPECT_EQ(image.read_word(0x0307, 0x0103), placement::kEnginePsp);
}

// An unrecognised option leads to the menu in its own form: choice 8 paints, it does not write.
TEST_F(MainMenu, AfterAnUnrecognisedOptionTheMenuTakesItsMenuForms) {
  RunOptions options;
  options.arguments = {"/x"};
  options.keys = "8";
  const Outcome outcome = machine.run(options);
  EXPECT_EQ(outcome.text_at(20, 24, 43), "Can not perform this function under DOS 2.0");
  EXPECT_EQ(outcome.screen.cursor, (CursorPosition{62, 24}));
}

}  // namespace
}  // namespace farlim
