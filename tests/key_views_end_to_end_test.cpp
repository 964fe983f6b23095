// The key views through the built programs: the engine loaded by farlim, a definition laid into
// the machine image, then farlim1 /d and /k with scripted keys.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/definition_area.h"
#include "engine/engine_block.h"
#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

struct ProgramRun {
  int status = -1;
  std::string dump;  // 4,002 bytes: character and attribute of each cell, then the cursor
  std::string row(int row) const {
    std::string text;
    for (int column = 0; column < kScreenColumns; ++column)
      text += dump.at(2 * (row * kScreenColumns + column));
    return text;
  }
  CursorPosition cursor() const {
    return {static_cast<std::uint8_t>(dump.at(4000)), static_cast<std::uint8_t>(dump.at(4001))};
  }
};

class KeyViewsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run(FARLIM_PATH, "", "").status, 0);
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    const Segment defs = block.defs_segment();
    // 'a' gives "h", "i", Enter.
    image.write_word(defs, 0x030A, 0x2368);
    image.write_word(defs, 0x030C, 0x1769);
    image.write_word(defs, 0x030E, 0x1C0D);
    image.write_word(defs, 0x0310, kDefinitionEnd);
    image.write_word(defs, *slot_of_key(0x1E61), 0x030A);
    block.set_word(engine_field::data_end, 0x0312);
    rebuild_free_area(block);
  }

  ProgramRun run(const std::string& program, const std::string& arguments, const std::string& keys) {
    const std::filesystem::path input = machine.dir() / "keys";
    const std::filesystem::path dump = machine.dir() / "dump";
    { std::ofstream(input, std::ios::binary) << keys; }
    std::filesystem::remove(dump);
    const std::string command = "FARLIM_MACHINE='" + machine.image_path() + "' FARLIM_SCREEN_DUMP='" +
                                dump.string() + "' '" + program + "' " + arguments + " <'" +
                                input.string() + "' >/dev/null 2>&1";
    ProgramRun result;
    const int status = std::system(command.c_str());
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(dump, std::ios::binary);
    result.dump.assign(std::istreambuf_iterator<char>(in), {});
    return result;
  }

  testing::MachineFixture machine;
};

TEST_F(KeyViewsEndToEnd, TranslationShowsTheNamesOfTheTypedKey) {
  // Input ends at the closing prompt, with the translation on the screen.
  const ProgramRun shown = run(FARLIM1_PATH, "/k", "a");
  ASSERT_EQ(shown.dump.size(), 4002u);
  EXPECT_EQ(shown.status, 3);
  EXPECT_EQ(shown.row(0).substr(0, 37), "Please enter key to translate    a   ");
  EXPECT_EQ(shown.row(4).substr(0, 20), "h    i    CR   FFFF ");
  EXPECT_EQ(shown.row(24).substr(0, 34), " Enter \"Y\" to display another key ");
  EXPECT_EQ(shown.cursor(), (CursorPosition{34, 24}));

  // Answered: the screen is cleared and the closing text follows, on the line after the cursor.
  const ProgramRun closed = run(FARLIM1_PATH, "/k", "an");
  EXPECT_EQ(closed.status, 0);
  for (int row = 0; row < 24; ++row)
    EXPECT_EQ(closed.row(row), std::string(kScreenColumns, ' ')) << "row " << row;
  EXPECT_EQ(closed.row(24), "FARLIM1 execution terminated" + std::string(kScreenColumns - 28, ' '));
  EXPECT_EQ(closed.cursor(), (CursorPosition{28, 24}));
}

TEST_F(KeyViewsEndToEnd, DirectoryListsTheDefinedKey) {
  const ProgramRun shown = run(FARLIM1_PATH, "/d", "");
  ASSERT_EQ(shown.dump.size(), 4002u);
  EXPECT_EQ(shown.status, 3);
  EXPECT_EQ(shown.row(0).substr(35, 9), "DIRECTORY");
  EXPECT_EQ(shown.row(3), "a" + std::string(kScreenColumns - 1, ' '));
  EXPECT_EQ(shown.cursor(), (CursorPosition{5, 3}));

  const ProgramRun closed = run(FARLIM1_PATH, "/d", "x");
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.row(3).substr(0, 1), "a");
  EXPECT_EQ(closed.row(4).substr(0, 29), "FARLIM1 execution terminated ");
}

TEST_F(KeyViewsEndToEnd, MenuChoicesOpenTheViews) {
  // Choice 1, a key back to the menu, choice 2 with 'a', input ends at the closing prompt.
  const ProgramRun run2 = run(FARLIM1_PATH, "", "1x2a");
  EXPECT_EQ(run2.status, 3);
  EXPECT_EQ(run2.row(4).substr(0, 20), "h    i    CR   FFFF ");
  // Choice 1 alone: the directory waits for its key.
  const ProgramRun run1 = run(FARLIM1_PATH, "", "1");
  EXPECT_EQ(run1.status, 3);
  EXPECT_EQ(run1.row(3).substr(0, 5), "a    ");
  // Back from the translation the menu is painted again.
  const ProgramRun back = run(FARLIM1_PATH, "", "2anr");
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.row(4).substr(20, 21), "1 - Display directory");
}

}  // namespace
}  // namespace farlim
