// farlim1 on a real terminal (tmux): the live screen, raw keys, and the terminal given back as
// it was on every way out.
#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tmux_session.h"

namespace farlim::testing {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The child process named `name` of `parent`, found through /proc; 0 when there is none.
int child_named(int parent, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read, which then fails with ESRCH.
    std::string stat;
    try {
      stat = read_file(entry.path() / "stat");
    } catch (const std::ios_base::failure&) {
      continue;
    }
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name)
      return std::atoi(pid.c_str());
  }
  return 0;
}

TEST(TmuxSession, RunsACommandOnATerminalOfTheGivenSize) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TmuxSession session(90, 30, {"sh", "-c", "stty size; echo \"$GREETING\"; exec cat"},
                      {{"GREETING", "hello there"}});
  ASSERT_TRUE(session.started());
  ASSERT_TRUE(session.wait_for_text("hello there"));
  EXPECT_EQ(session.lines()[0], "30 90");
  session.type("typed 'text'");
  session.press("Enter");
  ASSERT_TRUE(session.wait_until([](const std::string& screen) {
    return screen.find("typed 'text'\ntyped 'text'\n") != std::string::npos;  // echo, then cat
  }));
  EXPECT_EQ(session.cursor(), std::make_pair(0, 4));
  EXPECT_FALSE(session.wait_for_text("never shown", 100ms));
  session.press("C-d");
  ASSERT_TRUE(session.wait_until_dead());
  EXPECT_EQ(session.exit_status(), 0);
}

// A machine with the engine loaded, and farlim1 in a session: a shell notes `stty -g` before
// and after the run and then writes the run's exit status where its prompt would come.
class Farlim1OnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    char pattern[] = "/tmp/farlim-terminal-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    int status = -1;
    run_capturing({"env", "FARLIM_MACHINE=" + machine(), FARLIM_PATH}, &status);
    ASSERT_EQ(status, 0);
  }
  void TearDown() override {
    session_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::string machine() const { return (dir_ / "machine").string(); }

  TmuxSession& start(int columns, int rows, const std::vector<std::string>& arguments = {},
                     std::map<std::string, std::string> env = {}) {
    std::vector<std::string> command = {
        "sh", "-c",
        "cd \"$RUN_DIR\" && stty -g > before && \"$0\" \"$@\"; s=$?; stty -g > after; "
        "printf 'status=%d' $s; exec sleep 600",
        FARLIM1_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    env["FARLIM_MACHINE"] = machine();
    env["RUN_DIR"] = dir_.string();
    session_ = std::make_unique<TmuxSession>(columns, rows, command, env);
    EXPECT_TRUE(session_->started());
    return *session_;
  }

  // The run has ended: its status where the prompt comes, on the line after row 24, and the
  // terminal's settings as they were.
  void expect_ended_with(int status) {
    const std::string mark = "status=" + std::to_string(status);
    ASSERT_TRUE(session_->wait_for_text("status=")) << session_->screen();
    const std::vector<std::string> lines = session_->lines();
    ASSERT_GT(lines.size(), 25u);
    EXPECT_EQ(lines[25], mark) << session_->screen();
    EXPECT_EQ(read_file(dir_ / "before"), read_file(dir_ / "after"));
    EXPECT_FALSE(read_file(dir_ / "before").empty());
    EXPECT_TRUE(session_->cursor_visible());
  }

  int farlim1_pid() const { return child_named(session_->pane_pid(), "farlim1"); }

  static constexpr const char* kMenuEnd = "or \"r\" to return";

  std::filesystem::path dir_;
  std::unique_ptr<TmuxSession> session_;
};

TEST_F(Farlim1OnTerminal, TheMenuIsDrawnLiveAndKeysActOnIt) {
  TmuxSession& session = start(80, 26);
  ASSERT_TRUE(session.wait_for_text(kMenuEnd)) << session.screen();
  std::vector<std::string> lines = session.lines();
  EXPECT_EQ(lines[1], std::string(20, ' ') + "FARLIM MENU");
  EXPECT_EQ(lines[16], std::string(20, ' ') + "7 - Switch status (currently ON )");
  EXPECT_NE(session.lines(true)[16].find("\x1b[1mON"), std::string::npos);  // bright
  EXPECT_EQ(session.cursor(), std::make_pair(37, 22));

  session.type("7");
  ASSERT_TRUE(session.wait_for_text("(currently OFF)")) << session.screen();
  EXPECT_EQ(session.cursor(), std::make_pair(37, 22));

  // Ctrl-C is a key (the PC's Ctrl-Break), not a signal: in the menu it is an other key.
  session.press("C-c");
  session.type("6");
  ASSERT_TRUE(session.wait_for_text("Key definitions cleared")) << session.screen();
  EXPECT_NE(farlim1_pid(), 0);
  EXPECT_EQ(session.lines()[24], std::string(30, ' ') + "Key definitions cleared");
  EXPECT_EQ(session.cursor(), std::make_pair(53, 24));

  session.type("r");
  expect_ended_with(0);
  lines = session.lines();
  EXPECT_EQ(lines[16], std::string(20, ' ') + "7 - Switch status (currently OFF)");
  EXPECT_EQ(lines[24], std::string(30, ' ') + "Key definitions cleared");
}

TEST_F(Farlim1OnTerminal, ADialogIsTypedIntoAsOnAPC) {
  TmuxSession& session = start(80, 26);
  ASSERT_TRUE(session.wait_for_text(kMenuEnd)) << session.screen();
  session.type("3");
  ASSERT_TRUE(session.wait_for_text("Please enter file to be saved")) << session.screen();
  EXPECT_EQ(session.cursor(), std::make_pair(50, 12));
  session.type("mykeyx");
  session.press("BSpace");
  session.type("s");
  ASSERT_TRUE(session.wait_for_text("saved mykeys")) << session.screen();
  EXPECT_NE(session.lines(true)[12].find("\x1b[1mmykeys"), std::string::npos);  // the field
  EXPECT_EQ(session.cursor(), std::make_pair(56, 12));
  session.press("Enter");
  ASSERT_TRUE(session.wait_for_text("File saved")) << session.screen();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "mykeys"));
  session.press("Escape");  // any key: a lone ESC, after its pause
  ASSERT_TRUE(session.wait_for_text(kMenuEnd)) << session.screen();
  session.type("r");
  expect_ended_with(0);
}

TEST_F(Farlim1OnTerminal, CtrlCInADialogIsCtrlBreakAndEndsTheRun) {
  TmuxSession& session = start(80, 26);
  ASSERT_TRUE(session.wait_for_text(kMenuEnd)) << session.screen();
  session.type("3");
  ASSERT_TRUE(session.wait_for_text("Please enter file to be saved")) << session.screen();
  session.type("half");
  ASSERT_TRUE(session.wait_for_text("saved half")) << session.screen();
  session.press("C-c");
  expect_ended_with(0);
  EXPECT_EQ(session.lines()[12].substr(20, 34), "Please enter file to be saved half");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "half"));
}

// A run that never waits for a key is drawn once, at its end: the normal end, and the end
// through the engine (an unload under DOS 1.x).
TEST_F(Farlim1OnTerminal, ACommandLineRunLeavesItsTextAboveThePrompt) {
  struct Case {
    std::vector<std::string> arguments;
    std::string dos_version;
    std::string line_2;
  };
  const Case cases[] = {
      {{"/c"}, "5.00", "Key definitions cleared"},
      {{"/u"}, "1.10", "FARLIM unloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    TmuxSession& session = start(80, 26, c.arguments, {{"FARLIM_DOS_VERSION", c.dos_version}});
    expect_ended_with(0);
    const std::vector<std::string> lines = session.lines();
    EXPECT_EQ(lines[0], "FARLIM1");
    EXPECT_EQ(lines[2], c.line_2);
  }
}

TEST_F(Farlim1OnTerminal, ASignalEndsTheRunWithTheScreenAndTheTerminalAsBefore) {
  for (int number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(number);
    TmuxSession& session = start(80, 26);
    ASSERT_TRUE(session.wait_for_text(kMenuEnd)) << session.screen();
    const int pid = farlim1_pid();
    ASSERT_NE(pid, 0);
    ASSERT_EQ(::kill(pid, number), 0);
    expect_ended_with(128 + number);
    // The message on standard error comes after the page, which moves up by its line.
    const std::vector<std::string> lines = session.lines();
    EXPECT_EQ(lines[24], "farlim1: ended by signal " + std::to_string(number));
    EXPECT_EQ(lines[21], std::string(20, ' ') + kMenuEnd);
  }
}

// An image made shorter under the run ends it at its next touch of the engine's memory: the
// terminal as it was, the last drawing whole, and the image's message below it.
TEST_F(Farlim1OnTerminal, AnImageMadeShorterEndsTheRunWithTheTerminalAsBefore) {
  TmuxSession& session = start(120, 26);  // room for the message on one line
  ASSERT_TRUE(session.wait_for_text(kMenuEnd)) << session.screen();
  std::filesystem::resize_file(machine(), 0);
  session.type("7");
  expect_ended_with(2);
  const std::vector<std::string> lines = session.lines();
  EXPECT_EQ(lines[24].rfind("farlim1: machine image " + machine() + ": ", 0), 0u)
      << session.screen();
  EXPECT_EQ(lines[21], std::string(20, ' ') + kMenuEnd);
}

TEST_F(Farlim1OnTerminal, ASmallTerminalShowsANoticeUntilItIsLargeEnough) {
  TmuxSession& session = start(60, 20);
  ASSERT_TRUE(session.wait_for_text("Terminal too small")) << session.screen();
  EXPECT_EQ(session.screen().find("FARLIM MENU"), std::string::npos);
  session.resize(80, 26);
  ASSERT_TRUE(session.wait_for_text(kMenuEnd)) << session.screen();
  EXPECT_EQ(session.screen().find("too small"), std::string::npos);
  EXPECT_EQ(session.lines()[1], std::string(20, ' ') + "FARLIM MENU");
  EXPECT_EQ(session.cursor(), std::make_pair(37, 22));
  // Smaller again, then larger in both directions: each resize redraws.
  session.resize(80, 24);
  ASSERT_TRUE(session.wait_for_text("this one is 80x24")) << session.screen();
  session.resize(100, 30);
  ASSERT_TRUE(session.wait_for_text(kMenuEnd)) << session.screen();
  EXPECT_EQ(session.lines()[4], std::string(20, ' ') + "1 - Display directory");
  session.resize(80, 26);
  session.type("r");
  expect_ended_with(0);
}

}  // namespace
}  // namespace farlim::testing
