// farlim-keys as a user runs it: a text compiled into a file that farlim1 loads and shows, the
// example file, and bad input that is reported and leaves every file as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/key_files.h"
#include "tests/support/machine_fixture.h"
#include "platform/machine/video_page.h"
#include "tests/support/program_runner.h"

namespace farlim {
namespace {

namespace fs = std::filesystem;
using testing::ProgramResult;

// Runs the two command-line programs as separate processes and judges them by exit status, output,
// files and screen. Key files go into a directory of the test's own, which farlim1 sees as drive
// E, so a file compiled by farlim-keys can be loaded by farlim1 under its bare name. What one
// farlim1 run loads reaches the next through the shared machine image, and its screen is read back
// from a dump in the parent directory. The tests go from text to key file to screen and back to
// text, then through runs that must fail without touching a file.
class FarlimKeysEndToEnd : public ::testing::Test {
 protected:
  ProgramResult keys(const std::vector<std::string>& arguments) {
    // No machine image is named here: these commands work on the files given as arguments.
    return testing::run_program(FARLIM_KEYS_PATH, arguments, {}, scratch());
  }
  ProgramResult farlim1(const std::vector<std::string>& arguments, std::string_view input) {
    return testing::run_program(
        FARLIM1_PATH, arguments,
        {"FARLIM_MACHINE=" + machine.image_path(), "FARLIM_DRIVE_E=" + dir().string(),
         "FARLIM_SCREEN_DUMP=" + (scratch() / "screen").string()},
        scratch(), input);
  }
  // A row of the screen that the last farlim1 run left.
  std::string row(int row) const {
    const std::string dump = testing::RunningProgram::read_file(scratch() / "screen");
    std::string text;
    // A cell takes two bytes in the dump and the first is its character, so column 5 of row 0 is
    // byte 10. A dump too short for the row makes at() throw.
    for (int column = 0; column < kScreenColumns; ++column)
      text += dump.at(2 * (row * kScreenColumns + column));
    return text;
  }

  // Kept apart from scratch(), where the screen dump lands, so that entries() sees the key files
  // and texts alone.
  fs::path dir() const { return machine.dir() / "files"; }
  fs::path scratch() const { return machine.dir(); }
  fs::path at(const std::string& name) const { return dir() / name; }
  void write(const std::string& name, const std::string& content) const {
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before a program is started on it. Binary mode keeps the line ends as given.
    std::ofstream(at(name), std::ios::binary) << content;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir()))
      names.push_back(entry.path().filename());
    // Directory iteration has no fixed order; without the sort two equal listings could compare
    // unequal.
    std::sort(names.begin(), names.end());
    return names;
  }

  void SetUp() override {
    fs::create_directory(dir());
    machine.load_engine();
  }

  testing::MachineFixture machine;
};

TEST_F(FarlimKeysEndToEnd, ACompiledTextLoadsAndShowsItsNames) {
  // F1 comes first here on purpose: the dump below must put it second.
  write("keys.txt", "# F1 types a command\nF1 = \"dir\" CR ~D\n^← = LEFT <1234>\n");
  const ProgramResult compiled = keys({"compile", at("keys.txt"), "-o", at("KEYS.KDF")});
  EXPECT_EQ(compiled.status, 0) << compiled.err;
  EXPECT_EQ(compiled.err, "");
  EXPECT_EQ(keys({"check", at("KEYS.KDF")}).status, 0);

  EXPECT_EQ(farlim1({"E:KEYS.KDF", "/l"}, "").status, 0);
  EXPECT_EQ(row(2).substr(0, 12), "File loaded ");
  // F1 typed in the translation: input ends at its closing prompt.
  EXPECT_EQ(farlim1({"/k"}, "\x1bOP").status, 3);
  // The names stand in fields five columns wide: five keys and the closing FFFF make 30 columns.
  EXPECT_EQ(row(4).substr(0, 30), "d    i    r    CR   ~D   FFFF ");
  EXPECT_EQ(farlim1({"/d"}, "").status, 3);
  // 1Bh is the left arrow in the PC character set, the ← of the text.
  EXPECT_EQ(row(3).substr(0, 9), "^\x1B    F1 ");

  // dump gives the text back in slot order, the comment gone.
  const ProgramResult dumped = keys({"dump", at("KEYS.KDF")});
  EXPECT_EQ(dumped.status, 0);
  EXPECT_EQ(dumped.out, "^← = LEFT <1234>\nF1 = \"dir\" CR ~D\n");
}

TEST_F(FarlimKeysEndToEnd, TheExampleCompilesCleanlyAndDumpsBackToTheSameFile) {
  const std::string example = std::string(FARLIM_EXAMPLES_DIR) + "/first.keys";
  const ProgramResult compiled = keys({"compile", example, "-o", at("FIRST.KDF")});
  EXPECT_EQ(compiled.status, 0);
  EXPECT_EQ(compiled.err, "");
  const ProgramResult dumped = keys({"dump", at("FIRST.KDF")});
  write("first.txt", dumped.out);
  EXPECT_EQ(keys({"compile", at("first.txt"), "-o", at("AGAIN.KDF")}).status, 0);
  // The files are compared, not the texts, since a dump loses comments and the order of lines.
  EXPECT_EQ(testing::read_file(at("AGAIN.KDF")), testing::read_file(at("FIRST.KDF")));
  // Without a least number of lines, a compile and dump that both lost the definitions would pass
  // too.
  EXPECT_GE(std::count(dumped.out.begin(), dumped.out.end(), '\n'), 4);
}

// A slot that points at an empty definition (its first word FFFFh) holds no definition for the
// engine: dump leaves that key out and goes on with the next.
TEST_F(FarlimKeysEndToEnd, DumpLeavesOutAKeyWhoseDefinitionIsEmpty) {
  using testing::key_a, testing::key_b, testing::key_c, testing::key_d, testing::key_e;
  const testing::Bytes file = testing::key_file({{key_a, {key_b}}, {key_c, {}}, {key_d, {key_e}}});
  // Words are stored low byte first: the bytes 00h 04h read as 0400h.
  auto word_at = [&](std::size_t at) { return file.at(at) | file.at(at + 1) << 8; };
  // Checks the built file itself: a slot of zero would test a key with no definition instead of an
  // empty one.
  ASSERT_NE(word_at(testing::slot(key_c)), 0);
  ASSERT_EQ(word_at(static_cast<std::size_t>(word_at(testing::slot(key_c)))), 0xFFFF);
  testing::write_file(at("EMPTY.KDF"), file);
  const ProgramResult dumped = keys({"dump", at("EMPTY.KDF")});
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_EQ(dumped.err, "");
  EXPECT_EQ(dumped.out, "a = b\nd = e\n");
}

TEST_F(FarlimKeysEndToEnd, BadInputIsReportedAndNothingIsWritten) {
  const testing::Bytes good = testing::key_file({{testing::key_a, {testing::key_b}}});
  testing::Bytes broken = good;
  // C4h is twice 62h, the character code of 'b', and the same offset is expected in the messages
  // below.
  testing::put_word(broken, 0x00C4, 0x0400);  // 'b' points outside the file
  // OUT.KDF exists beforehand, so a failed compile that truncated or replaced it would show.
  testing::write_file(at("OUT.KDF"), good);
  testing::write_file(at("BROKEN.KDF"), broken);
  write("bad.txt", "a = b\nc = \"dir\n");
  // At one word a key, 33000 keys take 66000 bytes, past the 65536 of 64 KB.
  write("huge.txt", "a = \"" + std::string(33000, 'x') + "\"\n");
  // Taken once all the inputs are in place, so that a later difference comes from a run.
  const std::vector<std::string> before = entries();

  struct BadRun {
    std::vector<std::string> arguments;
    int status;
    std::string message;  // a part of standard error
  };
  // Status 1 stands for input that is bad or cannot be read, 2 for a wrong command line. The
  // latter wins: bad.txt without -o gives the usage, not its error.
  const BadRun runs[] = {
      {{"compile", at("bad.txt"), "-o", at("OUT.KDF")},
       1,
       at("bad.txt").string() + ":2:5: error: unterminated string"},
      {{"compile", at("huge.txt"), "-o", at("OUT.KDF")},
       1,
       ":1:1: error: with this definition the file would reach 64 KB"},
      {{"compile", at("missing.txt"), "-o", at("OUT.KDF")}, 1, "missing.txt: cannot read"},
      {{"compile", at("bad.txt"), "-o", at("NEW.KDF")}, 1, "error"},
      {{"compile", at("bad.txt")}, 2, "usage"},
      {{"dump", at("BROKEN.KDF")},
       1,
       at("BROKEN.KDF").string() +
           ": offset 00C4h: key b: its definition offset 0400h lies outside the file"},
      {{"check", at("BROKEN.KDF")}, 1, ": offset 00C4h: key b"},
      {{"dump", at("OUT.KDF"), "extra"}, 2, "usage"},
      {{"show", "X"}, 2, "usage"},
      {{"edit", "X"}, 2, "usage"},
      {{"frobnicate"}, 2, "unknown command"},
  };
  for (const BadRun& run : runs) {
    const ProgramResult result = keys(run.arguments);
    EXPECT_EQ(result.status, run.status) << run.arguments[0] << " " << result.err;
    EXPECT_NE(result.err.find(run.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(entries(), before);
    // The listing compares names alone, so the content of the existing output is checked
    // separately.
    EXPECT_EQ(testing::read_file(at("OUT.KDF")), good);
  }
  // A text with warnings only is written; the warning names both lines.
  write("twice.txt", "a = b\na = c\n");
  const ProgramResult twice = keys({"compile", at("twice.txt"), "-o", at("OUT.KDF")});
  EXPECT_EQ(twice.status, 0);
  EXPECT_NE(
      twice.err.find("twice.txt:2:1: warning: the key is defined again: this line replaces line 1"),
      std::string::npos);
  // Equal to a file built with the second definition alone: the replaced one leaves no bytes
  // behind.
  EXPECT_EQ(testing::read_file(at("OUT.KDF")),
            testing::key_file({{testing::key_a, {testing::key_c}}}));
  EXPECT_EQ(keys({"--help"}).status, 0);
}

}  // namespace
}  // namespace farlim
