// `farlim run` as a user runs it from a shell, with input and output pipes or files, on a machine
// image of its own: the command it starts, what that command has and is refused, its output, and
// how the session ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine_image.h"
#include "tests/support/case_name.h"
#include "tests/support/farlim_run_fixture.h"
#include "tests/support/program_runner.h"

namespace farlim {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FarlimRun;
using testing::kSanitized;
using testing::ProgramResult;
using testing::run_program;
using testing::RunningProgram;

// Bytes of every value in an order that no shift or loss keeps.
std::string varied_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Whether process pid has ended (gone, or a zombie that no one has reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

struct OutputCase {
  const char* what;
  const char* command_line;  // writes the output of farlim run to the file "got"
};

class OutputPassesWhole : public FarlimRun, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputPassesWhole, ByteForByte) {
  const std::string data = varied_bytes(4 << 20);
  write_file("data", data);
  const ProgramResult result = shell(GetParam().command_line);
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string got = file("got");
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the output differs from what the command wrote";
}

// The command's terminal in raw mode, so that the terminal itself changes no byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputPassesWhole,
    ::testing::Values(OutputCase{"to a file",
                                 "\"$FARLIM\" run -- sh -c 'stty raw -echo; exec cat data' > got"},
                      OutputCase{"through a pipe read late and slowly",
                                 "\"$FARLIM\" run -- sh -c 'stty raw -echo; exec cat data' | "
                                 "{ sleep 1; dd bs=1000 status=none; } > got"}),
    testing::case_name<OutputCase>);

TEST_F(FarlimRun, ExitsWithTheCommandsStatusOr128PlusItsSignal) {
  const struct {
    const char* command;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const ProgramResult result = run({"sh", "-c", c.command});
    EXPECT_EQ(result.status, c.status) << result.err;
  }
}

TEST_F(FarlimRun, ACommandThatCannotBeRunIsNamedWithItsCause) {
  machine.load_engine();
  write_file("not-executable", "#!/bin/sh\n");
  std::filesystem::create_directory(machine.dir() / "directory");
  const struct {
    std::string command;
    int status;
    const char* cause;
  } cases[] = {
      {"no-such-command-anywhere", 127, "No such file or directory"},
      {(machine.dir() / "not-executable").string(), 126, "Permission denied"},
      {(machine.dir() / "directory").string(), 126, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const ProgramResult result = run({c.command, "argument"});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, "farlim: cannot run " + c.command + ": " + c.cause + "\n");
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(FarlimRun, ASessionInsideASessionIsRefused) {
  machine.load_engine();
  const ProgramResult nested = run({FARLIM_PATH, "run", "--", "touch", "marker"});
  EXPECT_EQ(nested.status, 2);
  EXPECT_NE(nested.out.find("farlim: already in a farlim session"), std::string::npos)
      << nested.out;  // the inner farlim's standard error is the session's terminal
  EXPECT_FALSE(std::filesystem::exists(machine.dir() / "marker"));
}

// A terminal multiplexer started inside a session keeps FARLIM_SESSION after the session has
// ended: a value that names no running session is ignored, whatever process has its number now.
TEST_F(FarlimRun, ALeftOverSessionSettingIsIgnored) {
  machine.load_engine();
  const ProgramResult ended = run({"sh", "-c", "printf %s \"$FARLIM_SESSION\""});
  ASSERT_EQ(ended.status, 0) << ended.err;
  const struct {
    const char* what;
    std::string value;
  } cases[] = {
      {"an ended session's", ended.out},
      {"a running process that is no session", std::to_string(::getpid())},
      {"no number", "tmux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(machine.dir() / "marker");
    const ProgramResult result =
        run({"touch", path("marker")}, "", {"FARLIM_SESSION=" + c.value});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(std::filesystem::exists(machine.dir() / "marker"));
  }
}

// The same value while that session runs is refused, before the image is touched.
TEST_F(FarlimRun, ASettingThatNamesARunningSessionIsRefused) {
  machine.load_engine();
  const auto outer = start({"sh", "-c", "touch \"$0\"; exec sleep 60", path("started")});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(machine.dir() / "started"); }));
  const std::vector<std::uint8_t> before = machine.image_bytes();
  const std::string setting = "FARLIM_SESSION=" + std::to_string(outer->pid());
  const ProgramResult result = run({"touch", path("marker")}, "", {setting});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "farlim: already in a farlim session (" + setting +
                            "); its engine replaces the keys here\n");
  EXPECT_FALSE(std::filesystem::exists(machine.dir() / "marker"));
  EXPECT_TRUE(machine.image_bytes() == before);
  ::kill(outer->pid(), SIGTERM);
  EXPECT_EQ(outer->finish().status, 128 + SIGTERM);
  EXPECT_EQ(run({"touch", path("marker")}, "", {setting}).status, 0);
}

TEST_F(FarlimRun, TheCommandsEnvironmentNamesTheImageAbsolutelyAndTheSession) {
  const ProgramResult result = shell(
      "mkdir state && export FARLIM_MACHINE=state/machine && echo $$ > pid && exec \"$FARLIM\" "
      "run -- sh -c 'printf \"%s|%s\" \"$FARLIM_MACHINE\" \"$FARLIM_SESSION\"'");
  EXPECT_EQ(result.status, 0) << result.err;
  std::string pid = file("pid");
  pid.pop_back();
  EXPECT_EQ(result.out, (machine.dir() / "state" / "machine").string() + "|" + pid);
}

TEST_F(FarlimRun, TheEngineIsLoadedIntoAnImageThatHasNone) {
  const struct {
    const char* what;
    bool image_exists;
  } cases[] = {{"no image", false}, {"a PC just switched on", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(machine.image_path());
    if (c.image_exists)
      MachineImage(machine.image_path(), MachineImage::Mode::create_if_absent, false);
    const ProgramResult first = run({"true"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.err,
              "farlim: FARLIM loaded into the machine image " + machine.image_path() + "\n");
    EXPECT_TRUE(engine_loaded());
    const ProgramResult second = run({"true"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "");
  }
}

TEST_F(FarlimRun, AnImageThatCannotBeUsedStopsTheSessionBeforeItStarts) {
  write_file("machine", "too short");
  const ProgramResult result = run({"touch", "marker"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("farlim: machine image " + machine.image_path() + ": size is 9"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(file("machine"), "too short");
  EXPECT_FALSE(std::filesystem::exists(machine.dir() / "marker"));
}

// A FIFO in the image's place, or in its engine lock's, is refused or passed over at once: an
// open of it would wait for a writer for ever.
TEST_F(FarlimRun, WhatIsNotAFileInTheImagesPlaceOrBesideItIsNotWaitedOn) {
  ASSERT_EQ(::mkfifo(machine.image_path().c_str(), 0600), 0);
  for (const char* program : {FARLIM_PATH, FARLIM1_PATH}) {
    SCOPED_TRACE(program);
    const ProgramResult refused =
        run_program(program, program == std::string(FARLIM_PATH) ? arguments({"touch", "marker"})
                                                                  : std::vector<std::string>{"/d"},
                    {"FARLIM_MACHINE=" + machine.image_path()}, machine.dir());
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find(machine.image_path() + ": not a regular file"), std::string::npos)
        << refused.err;
  }
  EXPECT_FALSE(std::filesystem::exists(machine.dir() / "marker"));

  std::filesystem::remove(machine.image_path());
  define("F1 = \"echo hi\" CR\n");
  ASSERT_EQ(::mkfifo((machine.image_path() + ".engine").c_str(), 0600), 0);
  const ProgramResult session = run({"sh", "-c", "read line; printf %s \"$line\" > \"$0\"", path("got")},
                                    "\x1bOP");
  EXPECT_EQ(session.status, 0) << session.err;
  EXPECT_EQ(file("got"), "echo hi");  // no front end serves the image: the session replaces
}

TEST_F(FarlimRun, TooFewDescriptorsForAPseudoTerminalAreReportedWithStatus2) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  // Each limit takes farlim run one step further, from the image to the command's start. The
  // descriptors that this test left to the shell are closed first, so that the limit counts
  // farlim run's own.
  machine.load_engine();
  bool refused_pseudo_terminal = false;
  for (int limit = 4; limit <= 12; ++limit) {
    SCOPED_TRACE(limit);
    const ProgramResult result =
        shell("exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n " + std::to_string(limit) +
              " && exec \"$FARLIM\" run -- echo started");
    if (result.status == 0) {
      EXPECT_EQ(result.out, "started\r\n");
      continue;
    }
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("farlim: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    if (result.err == "farlim: no pseudo-terminal to be had: Too many open files\n")
      refused_pseudo_terminal = true;
  }
  EXPECT_TRUE(refused_pseudo_terminal);
}

TEST_F(FarlimRun, TheCommandDefaultsToTheUsersShell) {
  write_file("my-shell", "#!/bin/sh\necho \"shell with $# arguments\"\nexit 3\n");
  std::filesystem::permissions(machine.dir() / "my-shell", std::filesystem::perms::owner_all);
  const std::vector<std::string> environment = {"FARLIM_MACHINE=" + machine.image_path(),
                                                "SHELL=" + (machine.dir() / "my-shell").string()};
  const ProgramResult own = run_program(FARLIM_PATH, {"run"}, environment, machine.dir());
  EXPECT_EQ(own.status, 3) << own.err;
  EXPECT_EQ(own.out, "shell with 0 arguments\r\n");

  const ProgramResult plain =
      run_program(FARLIM_PATH, {"run"}, {"FARLIM_MACHINE=" + machine.image_path(), "SHELL"},
                  machine.dir(), "echo from-sh; exit 4\n");
  EXPECT_EQ(plain.status, 4) << plain.err;
  // The shell's prompt comes before or after the echo of the line; what the line said comes last.
  EXPECT_TRUE(plain.out.ends_with("from-sh\r\n")) << plain.out;
}

// The descriptors that this process leaves open in its children, beside standard input, output
// and error: the command may have those from farlim run's own parent, and no other.
std::set<int> inherited_descriptors() {
  std::set<int> fds = {0, 1, 2};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  return fds;
}

TEST_F(FarlimRun, TheCommandHasItsTerminalAndNoDescriptorOfOurs) {
  const ProgramResult result = run({"sh", "-c", "ls -l /proc/$$/fd"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::set<int> fds;
  std::set<std::string> standard_targets;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::size_t name = line.rfind(' ', arrow - 1) + 1;
    const int fd = std::stoi(line.substr(name, arrow - name));
    fds.insert(fd);
    if (fd <= 2) standard_targets.insert(line.substr(arrow + 4, line.find('\r') - arrow - 4));
  }
  EXPECT_EQ(fds, inherited_descriptors()) << result.out;
  ASSERT_EQ(standard_targets.size(), 1u) << result.out;
  EXPECT_EQ(standard_targets.begin()->rfind("/dev/pts/", 0), 0u) << result.out;
}

TEST_F(FarlimRun, TheCommandStartsWithTheSignalsAsAShellGivesThem) {
  // This test program ignores SIGPIPE, so farlim run gets it ignored too; it ignores SIGXFSZ.
  const ProgramResult result = run({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto mask = [&result](const std::string& name) {
    const std::size_t at = result.out.find(name + ":\t");
    return at == std::string::npos
               ? ~0ull
               : std::stoull(result.out.substr(at + name.size() + 2), nullptr, 16);
  };
  const unsigned long long ours = (1ull << (SIGPIPE - 1)) | (1ull << (SIGXFSZ - 1));
  EXPECT_EQ(mask("SigIgn") & ours, 0u) << result.out;
  EXPECT_EQ(mask("SigBlk"), 0u) << result.out;
}

TEST_F(FarlimRun, AnEndingSignalHangsUpTheCommandAndExitsWith128PlusIt) {
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    std::filesystem::remove(machine.dir() / "pid");
    const auto farlim =
        start({"sh", "-c", "cd \"$0\" && echo $$ > pid.new && mv pid.new pid && exec sleep 60",
               machine.dir().string()});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(machine.dir() / "pid"); }));
    const pid_t command = std::stoi(file("pid"));
    ::kill(farlim->pid(), signal_number);
    EXPECT_EQ(farlim->finish().status, 128 + signal_number);
    EXPECT_TRUE(eventually([&] { return ended(command); })) << "the command still runs";
  }
}

TEST_F(FarlimRun, OthersHoldingTheTerminalDoNotHoldUpTheEnd) {
  // The jobs ignore the hangup that the kernel sends when the command, their session's leader,
  // ends: they keep the terminal open, and one keeps writing to it. (The bound lies far from
  // both the second that the session reads them at most and the minute that the first lasts.)
  const struct {
    const char* what;
    const char* command;
  } cases[] = {
      {"a job left behind", "(trap '' HUP; exec sleep 60) & echo $! > job; echo bye; exit 5"},
      {"a job still writing",
       "(trap '' HUP; while echo y; do sleep 0.01; done) & sleep 0.2; echo bye; exit 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    const ProgramResult result = run({"sh", "-c", c.command});
    EXPECT_EQ(result.status, 5);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_NE(result.out.find("bye\r\n"), std::string::npos);
  }
  ::kill(std::stoi(file("job")), SIGKILL);  // the sleep, left behind on purpose
}

TEST_F(FarlimRun, AnIdleSessionUsesNoProcessorTime) {
  const auto farlim = start({"sleep", "60"});
  std::this_thread::sleep_for(300ms);
  const long before = farlim->cpu_ticks();
  std::this_thread::sleep_for(2s);
  // A loop that polled or spun would take tens of ticks (of a hundredth of a second) by now.
  EXPECT_LE(farlim->cpu_ticks() - before, 2);
  ::kill(farlim->pid(), SIGTERM);
  EXPECT_EQ(farlim->finish().status, 128 + SIGTERM);
}

TEST_F(FarlimRun, HelpNamesTheCommandLine) {
  const ProgramResult run_help = run_program(FARLIM_PATH, {"run", "--help"}, {}, machine.dir());
  EXPECT_EQ(run_help.status, 0);
  EXPECT_EQ(run_help.out.rfind("usage: farlim run [--record-key=KEY] [--] [COMMAND [ARG...]]\n", 0),
            0u)
      << run_help.out;
  const ProgramResult help = run_program(FARLIM_PATH, {"--help"}, {}, machine.dir());
  EXPECT_NE(help.out.find("farlim run [--record-key=KEY] [--] [COMMAND [ARG...]]"),
            std::string::npos)
      << help.out;
  const ProgramResult unknown =
      run_program(FARLIM_PATH, {"run", "--no-such-option"}, {}, machine.dir());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_FALSE(std::filesystem::exists(machine.image_path()));
}

// A command that writes a burst and exits at once, to a reader that stays slow to the end: all
// of it arrives, however long the reader takes after the command's end.
TEST_F(FarlimRun, TheLastBurstReachesAReaderSlowToTheEnd) {
  const std::string data = varied_bytes(200 * 1024);
  write_file("data", data);
  const ProgramResult result = shell(
      "\"$FARLIM\" run -- sh -c 'stty raw -echo; head -c 204800 data; exit 0' | "
      "while dd bs=4096 count=1 status=none > chunk && [ -s chunk ]; do "
      "cat chunk >> got; sleep 0.02; done");
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string got = file("got");
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the output differs from what the command wrote";
}

// A job left behind that holds the terminal and stays quiet: the session ends once its
// terminal has been quiet a moment after the command, well before the drain's bound.
TEST_F(FarlimRun, AQuietJobLeftBehindEndsTheSessionSoonAfterTheCommand) {
  const auto farlim = start(
      {"sh", "-c", "(trap '' HUP; exec sleep 5) & touch \"$0\"; exit 5", path("ended")});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(machine.dir() / "ended"); },
                         std::chrono::seconds(10)));
  const auto command_ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !farlim->running(); }, std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - command_ended, 1s);
  EXPECT_EQ(farlim->finish().status, 5);
}

}  // namespace
}  // namespace farlim
