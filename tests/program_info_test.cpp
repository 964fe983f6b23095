// --version and --help of the three programs: answered by the host, touching no machine image;
// for farlim1 only as the whole command line, any other being the DOS program's command tail.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace farlim {
namespace {

namespace fs = std::filesystem;
using testing::ProgramResult;

struct Program {
  const char* program;
  std::string name;
};
const Program kPrograms[] = {
    {FARLIM1_PATH, "farlim1"}, {FARLIM_PATH, "farlim"}, {FARLIM_KEYS_PATH, "farlim-keys"}};

class ProgramInfo : public ::testing::Test {
 protected:
  // An image path with no image behind it: a program that opened or made one leaves a file.
  fs::path image() const { return machine.dir() / "no-image"; }
  ProgramResult run(const std::string& program, const std::vector<std::string>& arguments) {
    return testing::run_program(program, arguments, {"FARLIM_MACHINE=" + image().string()},
                                machine.dir());
  }
  testing::MachineFixture machine;
};

TEST_F(ProgramInfo, VersionNamesTheProgramAndTheProjectVersion) {
  for (const Program& c : kPrograms) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = run(c.program, {"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.name + " " + FARLIM_VERSION + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(image()));
  }
}

TEST_F(ProgramInfo, HelpPrintsTheUsageAndTouchesNoImage) {
  for (const Program& c : kPrograms) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = run(c.program, {"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("usage: " + c.name + " ", 0), 0u) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(image()));
  }
}

// With anything beside it, --help or --version is part of the DOS command tail: the control
// program runs (here on a PC without the engine) and says so.
TEST_F(ProgramInfo, Farlim1TakesOnlyALoneHelpOrVersion) {
  const std::vector<std::vector<std::string>> command_lines = {
      {"--version", "/d"}, {"--help", "MYKEYS"}, {"/d", "--help"}, {"--HELP"}, {"-version"}};
  for (const auto& arguments : command_lines) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const ProgramResult result = run(FARLIM1_PATH, arguments);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("FARLIM not loaded - execution terminated"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("usage"), std::string::npos);
    EXPECT_FALSE(fs::exists(image()));
  }
}

}  // namespace
}  // namespace farlim
