// The README's pictures of farlim1's screens: drawn from a screen dump as the PC shows it, and
// the committed ones still what the program draws today.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"
#include "tests/support/screen_picture.h"

namespace farlim {
namespace {

using testing::MachineFixture;
using testing::ProgramResult;
using testing::RunningProgram;

// A blank screen (07h) with `text` written from (column, row) in `attribute`.
struct Dump {
  std::string bytes = [] {
    std::string blank;
    for (int cell = 0; cell < testing::kPictureColumns * testing::kPictureRows; ++cell)
      blank += std::string{' ', '\x07'};
    return blank + std::string{'\0', '\0'};
  }();
  Dump& write(int column, int row, const std::string& text, char attribute = '\x07') {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const std::size_t cell =
          static_cast<std::size_t>(row * testing::kPictureColumns + column) + i;
      bytes[cell * 2] = text[i];
      bytes[cell * 2 + 1] = attribute;
    }
    return *this;
  }
  Dump& cursor(int column, int row) {
    bytes[bytes.size() - 2] = static_cast<char>(column);
    bytes[bytes.size() - 1] = static_cast<char>(row);
    return *this;
  }
};

TEST(ScreenPicture, DrawsEachCellAsThePcShowsIt) {
  const Dump dump = Dump()
                        .write(20, 0, "A<B & C>")
                        .write(2, 3, "\x18\xC4\xDB\xE1")
                        .write(10, 5, "bright", '\x0F')
                        .write(17, 5, "normal")
                        .cursor(37, 22);
  const std::string svg = testing::screen_picture(dump.bytes, "a <screen>").value();
  struct Case {
    const char* what;
    const char* expected;
  };
  const Case cases[] = {
      {"the title escaped", "<title>a &lt;screen&gt;</title>"},
      {"markup escaped, its cells kept",
       "<text x=\"208\" y=\"31\" textLength=\"76.8\">A&lt;B &amp; C&gt;</text>"},
      {"code page 437 as its glyphs",
       "<text x=\"35.2\" y=\"91\" textLength=\"38.4\">↑─█ß</text>"},
      {"0Fh bright and bold",
       "<text x=\"112\" y=\"131\" textLength=\"57.6\" fill=\"#ffffff\" font-weight=\"bold\">"
       "bright</text>"},
      {"07h in the page's colour, apart from the bright run",
       "<text x=\"179.2\" y=\"131\" textLength=\"57.6\">normal</text>"},
      {"the cursor under its cell", "<rect x=\"371.2\" y=\"473\" width=\"9.6\" height=\"2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(svg.find(c.expected), std::string::npos) << svg;
  }
  EXPECT_EQ(svg, testing::screen_picture(dump.bytes, "a <screen>").value())
      << "the same dump must give the same bytes";
  EXPECT_FALSE(testing::screen_picture(dump.bytes.substr(1), "cut short"));
}

// scripts/draw_screens.sh run on the programs just built: what it draws must be what is
// committed under docs/, so a change to a screen cannot leave the README showing the old one.
TEST(ScreenPictures, TheCommittedPicturesAreWhatFarlim1Draws) {
  MachineFixture scratch;
  const std::filesystem::path source = FARLIM_SOURCE_DIR;
  const std::filesystem::path built = std::filesystem::path(FARLIM1_PATH).parent_path();
  ASSERT_EQ(std::filesystem::path(FARLIM_SCREEN_PICTURE_PATH).parent_path(), built);
  const ProgramResult drawn = testing::run_program(
      "/bin/bash",
      {(source / "scripts" / "draw_screens.sh").string(), "--build", built.string(), "--out",
       scratch.dir().string()},
      {}, scratch.dir());
  ASSERT_EQ(drawn.status, 0) << drawn.err;

  struct Picture {
    const char* name;
    const char* shows;  // text that the screen must hold
  };
  const Picture pictures[] = {{"menu.svg", "FARLIM MENU"}, {"directory.svg", "DIRECTORY"}};
  for (const Picture& picture : pictures) {
    SCOPED_TRACE(picture.name);
    const std::string now = RunningProgram::read_file(scratch.dir() / picture.name);
    EXPECT_NE(now.find(picture.shows), std::string::npos) << now;
    EXPECT_TRUE(now == RunningProgram::read_file(source / "docs" / picture.name))
        << "docs/" << picture.name << " is not what farlim1 draws now: run scripts/draw_screens.sh";
  }
  EXPECT_NE(RunningProgram::read_file(scratch.dir() / "directory.svg").find("^F1"),
            std::string::npos)
      << "the directory lists the example keys";
}

}  // namespace
}  // namespace farlim
