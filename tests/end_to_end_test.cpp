// The two programs as a user runs them from a shell, on a machine image of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace farlim {
namespace {

using testing::MachineFixture;
using testing::ProgramResult;
using testing::run_program;

// Nothing is loaded beforehand: a test that needs the engine runs farlim first, which makes the
// image. The programs are separate processes that meet only in this file, so a state left by one
// reaches the next only if it was written there.
class EndToEnd : public ::testing::Test {
 protected:
  ProgramResult farlim(const std::vector<std::string>& arguments = {}) {
    return run_program(FARLIM_PATH, arguments, environment(), machine.dir());
  }
  ProgramResult farlim1(const std::vector<std::string>& arguments, const std::string& keys = "") {
    return run_program(FARLIM1_PATH, arguments, environment(), machine.dir(), keys);
  }
  // A shell command line, with the programs' paths in $FARLIM and $FARLIM1.
  ProgramResult shell(const std::string& command) {
    // The paths travel as variables so that a command can quote them; a path with blanks then
    // stays one word.
    std::vector<std::string> settings = environment();
    settings.push_back(std::string("FARLIM=") + FARLIM_PATH);
    settings.push_back(std::string("FARLIM1=") + FARLIM1_PATH);
    return run_program("/bin/sh", {"-c", command}, settings, machine.dir());
  }
  std::vector<std::string> environment() const {
    return {"FARLIM_MACHINE=" + image_path().string()};
  }
  std::filesystem::path image_path() const { return machine.dir() / "state" / "machine"; }
  std::uint8_t engine_status() {
    // The image is opened anew at each call, so the byte is what the last program left: FFh with
    // the mode off, 00h with it on.
    MachineImage image(image_path().string(), MachineImage::Mode::read_existing, false);
    return EngineBlock(image, placement::kEngineSegment).byte(engine_field::engine_status);
  }

  MachineFixture machine;
};

TEST_F(EndToEnd, LoadThenClearThroughAPipe) {
  const ProgramResult loaded = farlim();
  EXPECT_EQ(loaded.status, 0);
  EXPECT_EQ(loaded.out, "FARLIM loaded\n");
  EXPECT_EQ(std::filesystem::file_size(image_path()), pc::kImageBytes);

  // Through cat, farlim1 writes to a pipe instead of a terminal, and plain lines without screen
  // control are expected.
  const ProgramResult cleared = shell("\"$FARLIM1\" /c | cat");
  EXPECT_EQ(cleared.status, 0);
  EXPECT_EQ(cleared.out, "FARLIM1\n\nKey definitions cleared\n");
  EXPECT_EQ(cleared.err, "");
}

TEST_F(EndToEnd, LoadingTwiceSaysSoAndChangesNothing) {
  ASSERT_EQ(farlim().status, 0);
  ASSERT_EQ(farlim1({"/t"}).status, 0);  // the engine's memory now differs from a fresh load
  const std::string image_before = testing::RunningProgram::read_file(image_path());
  // Another area size is asked for here. A load that laid the engine out again would undo the /t
  // and resize the area, and either would show in the file's bytes.
  const ProgramResult again = farlim({"--free-words=10"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "FARLIM already loaded\n");
  EXPECT_EQ(testing::RunningProgram::read_file(image_path()), image_before);
}

TEST_F(EndToEnd, AFreshImageThatCannotBeWrittenIsReportedAndLeavesNothing) {
  // The limit counts blocks of 512 bytes, so a file may grow to 51200 bytes, less than the image
  // needs. Passing it raises SIGXFSZ, which by default kills a process, so status 2 requires the
  // program to outlive the signal. The directory is made first because is_empty throws on a path
  // that does not exist.
  const ProgramResult result = shell("mkdir -p state; ulimit -f 100; \"$FARLIM\"");
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find(image_path().string()), std::string::npos) << result.err;
  EXPECT_TRUE(std::filesystem::is_empty(image_path().parent_path()));
}

class AreaSizeRefused : public EndToEnd, public ::testing::WithParamInterface<std::string> {};

TEST_P(AreaSizeRefused, WithAMessageAndStatus2) {
  const ProgramResult result = farlim({"--free-words=" + GetParam()});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("free words"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("32377"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(std::filesystem::exists(image_path()));
}

// 32378 is one word past the limit, and 99999999999 does not fit 32 bits. The last two are texts
// that strtol would accept, as it skips leading blanks and takes a sign.
INSTANTIATE_TEST_SUITE_P(Sizes, AreaSizeRefused,
                         ::testing::Values("0", "40000", "32378", "", "-1", "12x", "99999999999",
                                           "+5", " 5"));

// The largest area that fits: its end marker in the last word that area_end can point past.
TEST_F(EndToEnd, TheLargestAreaFits) {
  // 32377 words are 64754 bytes and bring area_end to FFFEh. One word more would make it 10000h,
  // which 16 bits cannot hold.
  ASSERT_EQ(farlim({"--free-words=32377"}).status, 0);
  MachineImage image(image_path().string(), MachineImage::Mode::read_existing, false);
  EXPECT_EQ(EngineBlock(image, placement::kEngineSegment).area_end(), 0xFFFE);
}

TEST_F(EndToEnd, SwitchFromTheCommandLineBothWays) {
  ASSERT_EQ(farlim().status, 0);
  const ProgramResult off = farlim1({"/t"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "FARLIM1\n\nFARLIM mode switched OFF\n");
  EXPECT_EQ(engine_status(), 0xFF);
  const ProgramResult on = farlim1({"/t"});
  EXPECT_EQ(on.out, "FARLIM1\n\nFARLIM mode switched ON\n");
  EXPECT_EQ(engine_status(), 0x00);
}

TEST_F(EndToEnd, APipedMenuSession) {
  ASSERT_EQ(farlim().status, 0);
  // The keys come without a line end: 7 switches the mode and r returns.
  const ProgramResult result = shell("printf 7r | \"$FARLIM1\"");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::string pad(20, ' ');
  // One menu is expected, already reading OFF although a fresh load is ON, so the drawing from
  // before the 7 must not appear in the piped output.
  EXPECT_EQ(result.out,
            "\n" + pad + "FARLIM MENU\n\n\n" + pad + "1 - Display directory\n\n" + pad +
                "2 - Display translation of key\n\n" + pad + "3 - Save file\n\n" + pad +
                "4 - Load file\n\n" + pad + "5 - Merge file\n\n" + pad +
                "6 - Clear current key definitions\n\n" + pad +
                "7 - Switch status (currently OFF)\n\n\n\n" + pad +
                "Please enter number of desired function\n\n" + pad + "or \"r\" to return\n");
  EXPECT_EQ(engine_status(), 0xFF);
}

// Without FARLIM_MACHINE the image lies in the user's state directory.
TEST_F(EndToEnd, TheDefaultImageLiesInTheStateDirectory) {
  const std::filesystem::path state = machine.dir() / "xdg";
  // A name without = takes the variable out of the program's environment. The farlim() helper
  // would set FARLIM_MACHINE, hence the direct call.
  ASSERT_EQ(run_program(FARLIM_PATH, {}, {"FARLIM_MACHINE", "XDG_STATE_HOME=" + state.string()},
                        machine.dir())
                .status,
            0);
  EXPECT_TRUE(std::filesystem::exists(state / "farlim" / "machine"));

  const std::filesystem::path home = machine.dir() / "home";
  ASSERT_EQ(run_program(FARLIM_PATH, {}, {"FARLIM_MACHINE", "XDG_STATE_HOME", "HOME=" + home.string()},
                        machine.dir())
                .status,
            0);
  EXPECT_TRUE(std::filesystem::exists(home / ".local" / "state" / "farlim" / "machine"));
  // OFF shows that farlim1 finds the image just made under HOME: this is the first switch after a
  // load, which starts ON.
  const ProgramResult found = run_program(
      FARLIM1_PATH, {"/t"}, {"FARLIM_MACHINE", "XDG_STATE_HOME", "HOME=" + home.string()},
      machine.dir());
  EXPECT_EQ(found.out, "FARLIM1\n\nFARLIM mode switched OFF\n");
}

// A FARLIM_MACHINE that is set but empty is a mistake, not a wish for the default image: every
// program refuses it and touches no image, the default one included.
TEST_F(EndToEnd, AnEmptyMachineSettingIsRefusedByEveryProgram) {
  struct Program {
    const char* what;
    const char* path;
    std::vector<std::string> arguments;
  };
  const Program programs[] = {{"farlim", FARLIM_PATH, {}},
                              {"farlim run", FARLIM_PATH, {"run", "--", "true"}},
                              {"farlim1 /t", FARLIM1_PATH, {"/t"}},
                              {"farlim-keys show", FARLIM_KEYS_PATH, {"show"}}};
  const std::filesystem::path state = machine.dir() / "xdg";
  for (const Program& program : programs) {
    SCOPED_TRACE(program.what);
    const ProgramResult result =
        run_program(program.path, program.arguments,
                    {"FARLIM_MACHINE=", "XDG_STATE_HOME=" + state.string()}, machine.dir());
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("FARLIM_MACHINE is empty"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    // The default image would go below this directory. Treating the empty setting as unset would
    // create it, as in the test before, so its absence shows that no program fell back to the
    // default.
    EXPECT_FALSE(std::filesystem::exists(state));
  }
}

}  // namespace
}  // namespace farlim
