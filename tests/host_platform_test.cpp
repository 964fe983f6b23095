#include "platform/machine/host_platform.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/directory_entries.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"
#include "tests/support/file_size_limit.h"

namespace farlim {
namespace {

using testing::MachineFixture;
using testing::ProgramResult;
using testing::RunningProgram;
using testing::run_program;

// A farlim1 started on the machine has come as far as recording itself in the engine block.
bool recorded_itself(const MachineFixture& machine) {
  MachineImage image = machine.image();
  return machine.block(image).word(engine_field::caller_psp) == placement::kProgramPsp;
}

HostConfig config_for(const std::string& image_path) {
  HostConfig config;
  config.machine_path = image_path;
  config.input_fd = -1;
  config.output_fd = -1;
  return config;
}

// The message of the HostError that building a platform over the image gives, if any.
std::optional<std::string> refusal(const std::string& image_path) {
  try {
    HostPlatform host(config_for(image_path));
  } catch (const HostError& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

void write_file(const std::filesystem::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, '\x5A');
}

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

enum class Bad { too_small, one_byte_too_large, empty, directory };

class BadImage : public ::testing::TestWithParam<Bad> {};

TEST_P(BadImage, IsRefusedWithTheFileNamedAndLeftAsItWas) {
  MachineFixture machine;
  const std::filesystem::path path = machine.image_path();
  switch (GetParam()) {
    case Bad::too_small: write_file(path, 1000); break;
    case Bad::one_byte_too_large: write_file(path, pc::kImageBytes + 1); break;
    case Bad::empty: write_file(path, 0); break;
    case Bad::directory: std::filesystem::create_directory(path); break;
  }
  const std::vector<std::uint8_t> before = machine.image_bytes();

  const std::optional<std::string> message = refusal(path);
  ASSERT_TRUE(message.has_value());
  EXPECT_NE(message->find(path.string()), std::string::npos) << *message;

  for (const char* program : {FARLIM1_PATH, FARLIM_PATH}) {
    const std::vector<std::string> arguments =
        program == std::string(FARLIM1_PATH) ? std::vector<std::string>{"/c"} : std::vector<std::string>{};
    const ProgramResult result =
        run_program(program, arguments, {"FARLIM_MACHINE=" + path.string()}, machine.dir());
    EXPECT_EQ(result.status, 2) << program;
    EXPECT_EQ(count_lines(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find(path.string()), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "") << program;
  }
  EXPECT_EQ(machine.image_bytes(), before);
}

INSTANTIATE_TEST_SUITE_P(Images, BadImage,
                         ::testing::Values(Bad::too_small, Bad::one_byte_too_large, Bad::empty,
                                           Bad::directory));

// A refused image is let go at once: once it is put right, the next platform may hold it.
TEST(BadImage, ARefusedImageKeepsNoLock) {
  MachineFixture machine;
  write_file(machine.image_path(), 1000);
  ASSERT_TRUE(refusal(machine.image_path()).has_value());
  std::filesystem::resize_file(machine.image_path(), pc::kImageBytes);
  EXPECT_EQ(refusal(machine.image_path()), std::nullopt);
}

TEST(NoImage, IsAMachineWithoutTheEngineAndNothingIsCreated) {
  MachineFixture machine;
  const std::filesystem::path path = machine.dir() / "state" / "machine";
  const ProgramResult result =
      run_program(FARLIM1_PATH, {"/c"}, {"FARLIM_MACHINE=" + path.string()}, machine.dir());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "FARLIM1\n\nFARLIM not loaded - execution terminated\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(std::filesystem::exists(machine.dir() / "state"));
}

TEST(OneControlProgram, ASecondPlatformOnTheSameImageIsRefused) {
  MachineFixture machine;
  machine.load_engine();
  {
    HostPlatform first(config_for(machine.image_path()));
    const std::optional<std::string> message = refusal(machine.image_path());
    ASSERT_TRUE(message.has_value());
    EXPECT_NE(message->find("another farlim1"), std::string::npos) << *message;
  }
  EXPECT_EQ(refusal(machine.image_path()), std::nullopt) << "free again once the first is gone";
}

TEST(OneControlProgram, ASecondFarlim1SaysSoAndTouchesNothing) {
  MachineFixture machine;
  machine.load_engine();
  {
    MachineImage image = machine.image();
    machine.block(image).set_word(engine_field::caller_psp, 0);
  }
  const std::vector<std::string> environment{"FARLIM_MACHINE=" + machine.image_path()};
  RunningProgram first(FARLIM1_PATH, {}, environment, machine.dir());
  // The first holds the image once it has recorded itself in the engine block.
  ASSERT_TRUE(testing::eventually([&] { return recorded_itself(machine); }));
  {
    MachineImage image = machine.image();
    machine.block(image).set_word(engine_field::caller_psp, 0);
  }
  const std::vector<std::uint8_t> before = machine.image_bytes();

  const ProgramResult second = run_program(FARLIM1_PATH, {"/t"}, environment, machine.dir());
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(count_lines(second.err), 1u);
  EXPECT_NE(second.err.find("another farlim1"), std::string::npos) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(machine.image_bytes(), before);

  first.write_input("r");
  EXPECT_EQ(first.finish().status, 0);
}

TEST(EndedInput, EndsTheRunWithStatus3AndTheFinalScreen) {
  MachineFixture machine;
  machine.load_engine();
  const ProgramResult result =
      run_program(FARLIM1_PATH, {}, {"FARLIM_MACHINE=" + machine.image_path()}, machine.dir(), "7");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(count_lines(result.err), 1u);
  EXPECT_NE(result.err.find("input ended"), std::string::npos) << result.err;
  EXPECT_NE(result.out.find("                    7 - Switch status (currently OFF)\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("or \"r\" to return\n"), std::string::npos);
}

TEST(ScreenDump, HoldsEveryCellThenTheCursor) {
  MachineFixture machine;
  machine.load_engine();
  const std::filesystem::path dump = machine.dir() / "screen";
  const ProgramResult result = run_program(
      FARLIM1_PATH, {},
      {"FARLIM_MACHINE=" + machine.image_path(), "FARLIM_SCREEN_DUMP=" + dump.string()},
      machine.dir(), "r");
  ASSERT_EQ(result.status, 0);
  const std::string bytes = RunningProgram::read_file(dump);
  ASSERT_EQ(bytes.size(), 4002u);
  const auto cell = [&](int column, int row) {
    return std::make_pair(bytes[2 * (row * 80 + column)],
                          static_cast<int>(bytes[2 * (row * 80 + column) + 1]));
  };
  EXPECT_EQ(cell(0, 0), std::make_pair(' ', 0x07));
  EXPECT_EQ(cell(20, 1), std::make_pair('F', 0x07));
  EXPECT_EQ(cell(48, 16), std::make_pair(' ', 0x07));
  EXPECT_EQ(cell(49, 16), std::make_pair('O', 0x0F));
  EXPECT_EQ(cell(51, 16), std::make_pair(' ', 0x0F));
  EXPECT_EQ(cell(52, 16), std::make_pair(')', 0x07));
  EXPECT_EQ(cell(35, 22), std::make_pair('n', 0x07));
  EXPECT_EQ(cell(79, 24), std::make_pair(' ', 0x07));
  EXPECT_EQ(bytes[4000], 37);
  EXPECT_EQ(bytes[4001], 22);
}

// A dump that cannot be written whole is reported in one line that names the file and the
// cause; the run's own exit status stays.
TEST(ScreenDump, ThatCannotBeWrittenWholeIsReported) {
  MachineFixture machine;
  machine.load_engine();
  struct Case {
    const char* what;
    std::filesystem::path path;
    std::optional<rlim_t> size_limit;
    int cause;
  };
  const Case cases[] = {
      {"a full disk", "/dev/full", std::nullopt, ENOSPC},
      {"a file-size limit a byte short", machine.dir() / "screen", 4001, EFBIG},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    ProgramResult result;
    {
      std::optional<testing::FileSizeLimit> limit;
      if (test.size_limit) limit.emplace(*test.size_limit);
      result = run_program(
          FARLIM1_PATH, {},
          {"FARLIM_MACHINE=" + machine.image_path(), "FARLIM_SCREEN_DUMP=" + test.path.string()},
          machine.dir(), "r");
    }
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(count_lines(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find(test.path.string()), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(std::strerror(test.cause)), std::string::npos) << result.err;
  }
}

// A save whose new file cannot take the mode of the file it replaces is refused at its create,
// which the user sees as "OPEN ERROR" under the dialog; the old file stays as it was.
TEST(SaveFaults, ANewFileThatCannotKeepTheOldModeIsAnOpenError) {
  MachineFixture machine;
  machine.load_engine();
  write_file(machine.dir() / "keys.kdf", 900);
  const testing::Outcome outcome =
      machine.run({{"keys.kdf", "/s"}, "", "5.00", {}}, [](HostPlatform& host) {
        host.faults().fail_next_mode_change = true;
        run_control_program(host);
      });
  ASSERT_TRUE(outcome.end.has_value());
  EXPECT_EQ(outcome.end->way, RunEnded::Way::input_ended);  // back in the dialog for a name
  EXPECT_EQ(outcome.text_at(20, 20, 10), "OPEN ERROR");
  EXPECT_EQ(RunningProgram::read_file(machine.dir() / "keys.kdf"), std::string(900, '\x5A'));
  EXPECT_EQ(testing::entries(machine.dir()),
            (std::vector<std::string>{".keys", ".output", "keys.kdf", "machine"}));
}

struct VersionCase {
  std::string text;
  std::uint8_t major;
  std::uint8_t minor;
};

class DosVersionSetting : public ::testing::TestWithParam<VersionCase> {};

TEST_P(DosVersionSetting, IsReadAsDosAnswersIt) {
  const DosVersion version = parse_dos_version(GetParam().text);
  EXPECT_EQ(version.major, GetParam().major);
  EXPECT_EQ(version.minor, GetParam().minor);
}

INSTANTIATE_TEST_SUITE_P(Versions, DosVersionSetting,
                         ::testing::Values(VersionCase{"5.00", 5, 0}, VersionCase{"3.30", 3, 30},
                                           VersionCase{"1.10", 0, 10},  // DOS 1.x answers 0
                                           VersionCase{"1.25", 0, 25},
                                           VersionCase{"2.00", 2, 0},
                                           VersionCase{"10.01", 10, 1}));

class BadDosVersion : public ::testing::TestWithParam<std::string> {};

TEST_P(BadDosVersion, IsRefusedWithStatus2) {
  EXPECT_THROW(parse_dos_version(GetParam()), HostError);
  MachineFixture machine;
  machine.load_engine();
  const std::vector<std::uint8_t> before = machine.image_bytes();
  const ProgramResult result = run_program(
      FARLIM1_PATH, {"/t"},
      {"FARLIM_MACHINE=" + machine.image_path(), "FARLIM_DOS_VERSION=" + GetParam()}, machine.dir());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(count_lines(result.err), 1u);
  EXPECT_NE(result.err.find("FARLIM_DOS_VERSION"), std::string::npos) << result.err;
  EXPECT_EQ(machine.image_bytes(), before);
}

INSTANTIATE_TEST_SUITE_P(Values, BadDosVersion,
                         ::testing::Values("", "5", "5.0", "5.000", "0.50", "x.10", "5.x0", " 5.00",
                                           "5.00 ", "-1.10", "100.00", "5,00"));

TEST(DosVersionSetting, OneTenTakesTheDos1Paths) {
  MachineFixture machine;
  machine.load_engine();
  const ProgramResult result = run_program(
      FARLIM1_PATH, {"/u"}, {"FARLIM_MACHINE=" + machine.image_path(), "FARLIM_DOS_VERSION=1.10"},
      machine.dir());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "FARLIM1\n\nFARLIM unloaded\n");
}

// While it waits for a key the program sleeps. A busy wait would use the whole half second.
TEST(IdleWait, UsesNoProcessorTime) {
  MachineFixture machine;
  machine.load_engine();
  RunningProgram program(FARLIM1_PATH, {}, {"FARLIM_MACHINE=" + machine.image_path()},
                         machine.dir());
  ASSERT_TRUE(testing::eventually([&] { return recorded_itself(machine); }));
  const long at_wait = program.cpu_ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(program.running());
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  EXPECT_LE(program.cpu_ticks() - at_wait, ticks_per_second / 20) << "ticks of processor time";
  program.close_input();
  EXPECT_EQ(program.finish().status, 3);
}

// A wait for a key whose poll the host refuses ends the run with the cause, as input that has
// ended does, instead of spinning for ever. Real means: the run's limit of open descriptors,
// lowered from outside below the two (standard input, the signal wake pipe) that it polls.
TEST(KeyboardInput, APollThatFailsEndsTheRunWithItsCause) {
  // Their runtime needs descriptors of its own (a pipe to probe memory, /proc/self/maps at exit)
  // and fails, for its own reasons, under a limit of one.
  if (testing::kSanitized)
    GTEST_SKIP() << "the sanitizers cannot run under a limit of one open descriptor";
  MachineFixture machine;
  machine.load_engine();
  RunningProgram program(FARLIM1_PATH, {}, {"FARLIM_MACHINE=" + machine.image_path()},
                         machine.dir());
  const auto asleep = [&] {
    std::ifstream stat("/proc/" + std::to_string(program.pid()) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t end_of_name = text.rfind(')');
    return end_of_name != std::string::npos && text.substr(end_of_name + 2, 1) == "S";
  };
  ASSERT_TRUE(testing::eventually([&] { return recorded_itself(machine) && asleep(); }));
  rlimit limit{};
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = 1;
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  program.write_input("7");  // wakes it; the wait after this key polls again
  ASSERT_TRUE(testing::eventually([&] { return !program.running(); }, std::chrono::seconds(5)))
      << "the wait spins";
  const ProgramResult result = program.finish();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(count_lines(result.err), 1u) << result.err;
  EXPECT_NE(result.err.find(std::strerror(EINVAL)), std::string::npos) << result.err;
  EXPECT_NE(result.out.find("7 - Switch status (currently OFF)"), std::string::npos) << result.out;
}

// An image made shorter by another process while a run has it mapped: the run's next touch of
// the engine's memory (a menu choice) ends it as an image that cannot be used ends a run, with
// the image named and status 2, not with a death by SIGBUS.
TEST(ShortenedImage, EndsTheRunWithTheImageNamed) {
  struct Case {
    const char* what;
    std::uintmax_t size;
  };
  const Case cases[] = {
      {"emptied", 0},
      {"cut just before the engine", placement::kEnginePsp * 16u},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    MachineFixture machine;
    machine.load_engine();
    RunningProgram program(FARLIM1_PATH, {}, {"FARLIM_MACHINE=" + machine.image_path()},
                           machine.dir());
    ASSERT_TRUE(testing::eventually([&] { return recorded_itself(machine); }));
    std::filesystem::resize_file(machine.image_path(), test.size);
    program.write_input("7");  // switches the engine's status
    ASSERT_TRUE(testing::eventually([&] { return !program.running(); }));
    const ProgramResult result = program.finish();
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(count_lines(result.err), 1u) << result.err;
    EXPECT_EQ(result.err.rfind("farlim1: machine image " + machine.image_path() + ": ", 0), 0u)
        << result.err;
  }
}

// A fresh image that cannot be made whole leaves nothing behind: no half image, no temporary.
TEST(FreshImage, AFailedCreationLeavesNoFile) {
  MachineFixture machine;
  bool refused = false;
  {
    const testing::FileSizeLimit limit(4096);
    try {
      MachineImage image(machine.image_path(), MachineImage::Mode::create_if_absent, false);
    } catch (const HostError& error) {
      refused = true;
      EXPECT_NE(std::string(error.what()).find(machine.image_path()), std::string::npos);
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(std::filesystem::is_empty(machine.dir()));

  MachineImage image(machine.image_path(), MachineImage::Mode::create_if_absent, false);
  EXPECT_TRUE(image.created());
  EXPECT_EQ(std::filesystem::file_size(machine.image_path()), pc::kImageBytes);
  EXPECT_EQ(image.read_word(0, 0x5A), pc::kBiosKeyboardSegment);
  EXPECT_EQ(image.read_word(0, 0x58), pc::kBiosKeyboardOffset);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& file : std::filesystem::directory_iterator(machine.dir())) ++files;
  EXPECT_EQ(files, 1u);
}

// The image holds every macro, and macros hold passwords: a new one is the user's alone, and so
// is every directory made for it. What the user set up already keeps its mode.
TEST(FreshImage, IsTheUsersAloneAndSoAreTheDirectoriesMadeForIt) {
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask_022;
  MachineFixture machine;
  const auto mode_of = [](const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::string("none");
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return std::string(octal);
  };
  const std::filesystem::path shared = machine.dir() / "shared";
  ASSERT_TRUE(std::filesystem::create_directory(shared));
  ::chmod(shared.c_str(), 0755);
  const std::filesystem::path path = shared / "state" / "farlim" / "machine";
  {
    MachineImage image(path.string(), MachineImage::Mode::create_if_absent, false);
    ASSERT_TRUE(image.created());
  }
  EXPECT_EQ(mode_of(path), "0600");
  EXPECT_EQ(mode_of(shared / "state" / "farlim"), "0700");
  EXPECT_EQ(mode_of(shared / "state"), "0700");
  EXPECT_EQ(mode_of(shared), "0755");

  ::chmod(path.c_str(), 0640);
  {
    MachineImage image(path.string(), MachineImage::Mode::create_if_absent, false);
    EXPECT_FALSE(image.created());
  }
  const ProgramResult result =
      run_program(FARLIM_PATH, {}, {"FARLIM_MACHINE=" + path.string()}, machine.dir());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(mode_of(path), "0640");
}

// What is private to a run never reaches the image file, nor another process that has it open:
// the BIOS data area, the control program's PSP, the free memory up to its image (where save
// lays its scratch table, 31h paragraphs below the image), the image, and video memory. The
// bytes just outside them belong to the machine.
TEST(PrivateMemory, NeverReachesTheImageFile) {
  using namespace placement;
  struct Case {
    std::uint32_t linear;
    bool is_private;
  };
  const std::uint32_t psp = kProgramPsp * 16u;
  const std::uint32_t image = kProgramImage * 16u;
  const std::uint32_t image_end = image + kProgramImageBytes;
  const Case cases[] = {
      {0x003FF, false}, {0x00400, true},           {0x004FF, true},       {0x00500, false},
      {psp - 1, false}, {psp, true},               {image - 0x31 * 16, true},
      {image, true},    {image_end - 1, true},     {image_end, false},
      {0x9FFFF, false}, {0xA0000, true},           {0xBFFFF, true},       {0xC0000, false},
  };
  MachineFixture machine;
  machine.load_engine();
  MachineImage run(machine.image_path(), MachineImage::Mode::read_existing, true);
  const MachineImage other = machine.image();
  const auto file_byte = [&](std::uint32_t linear) {
    std::ifstream in(machine.image_path(), std::ios::binary);
    in.seekg(linear);
    return static_cast<std::uint8_t>(in.get());
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << test.linear);
    const auto segment = static_cast<Segment>(test.linear >> 4);
    const auto offset = static_cast<Offset>(test.linear & 0xF);
    const std::uint8_t before = file_byte(test.linear);
    const auto written = static_cast<std::uint8_t>(before ^ 0xA5);
    run.write_byte(segment, offset, written);
    EXPECT_EQ(run.read_byte(segment, offset), written);
    const std::uint8_t seen = test.is_private ? before : written;
    EXPECT_EQ(other.read_byte(segment, offset), seen);
    EXPECT_EQ(file_byte(test.linear), seen);
  }
}

// A sparse image would get its blocks only as the run writes, and on a full disk such a write
// kills the run half-way (SIGBUS). Every block is allocated before the memory is used.
TEST(ImageBlocks, AreAllAllocatedBeforeTheRunUsesThem) {
  const auto allocated = [](const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_blocks) * 512
                                              : 0;
  };
  MachineFixture machine;
  {
    const int probe = ::open((machine.dir() / "probe").c_str(), O_RDWR | O_CREAT, 0600);
    const bool can_allocate = probe >= 0 && ::fallocate(probe, 0, 0, 4096) == 0;
    if (probe >= 0) ::close(probe);
    std::filesystem::remove(machine.dir() / "probe");
    if (!can_allocate) GTEST_SKIP() << "this file system does not allocate ahead";
  }
  for (const MachineImage::Mode mode :
       {MachineImage::Mode::create_if_absent, MachineImage::Mode::read_existing}) {
    SCOPED_TRACE(mode == MachineImage::Mode::create_if_absent ? "fresh image" : "sparse image");
    std::filesystem::remove(machine.image_path());
    if (mode == MachineImage::Mode::read_existing) {
      write_file(machine.image_path(), 0);
      std::filesystem::resize_file(machine.image_path(), pc::kImageBytes);
      ASSERT_LT(allocated(machine.image_path()), pc::kImageBytes);
    }
    MachineImage image(machine.image_path(), mode, false);
    EXPECT_GE(allocated(machine.image_path()), pc::kImageBytes);
  }
}

}  // namespace
}  // namespace farlim
