// `farlim run` on a real terminal (tmux): the window follows the user's, output reaches the
// terminal as the command's terminal left it, and the user's settings come back on every end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/program_runner.h"
#include "tests/support/tmux_session.h"

namespace farlim {
namespace {

using testing::run_capturing;
using testing::RunningProgram;
using testing::TmuxSession;

class FarlimRunOnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    char pattern[] = "/tmp/farlim-run-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    int status = -1;
    run_capturing({"env", "FARLIM_MACHINE=" + (dir_ / "machine").string(), FARLIM_PATH}, &status);
    ASSERT_EQ(status, 0);
  }
  void TearDown() override {
    session_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // A terminal of columns x rows running the shell script `script` in the test's directory,
  // with farlim's path in $FARLIM.
  TmuxSession& start(int columns, int rows, const std::string& script) {
    std::ofstream(dir_ / "script") << "cd \"$RUN_DIR\" || exit 1\n" << script;
    session_ = std::make_unique<TmuxSession>(
        columns, rows, std::vector<std::string>{"sh", (dir_ / "script").string()},
        std::map<std::string, std::string>{{"FARLIM", FARLIM_PATH},
                                           {"FARLIM_MACHINE", (dir_ / "machine").string()},
                                           {"RUN_DIR", dir_.string()},
                                           {"PS1", "sh> "}});
    EXPECT_TRUE(session_->started());
    return *session_;
  }
  std::string file(const std::string& name) const { return RunningProgram::read_file(dir_ / name); }
  // The settings of the session's terminal as they are now.
  std::string settings_now() const {
    return run_capturing({"stty", "-g", "-F", session_->format("#{pane_tty}")});
  }

  std::filesystem::path dir_;
  std::unique_ptr<TmuxSession> session_;
};

TEST_F(FarlimRunOnTerminal, TheCommandsWindowFollowsTheUsersResize) {
  TmuxSession& session =
      start(100, 30, "\"$FARLIM\" run -- sh; echo \"status=$?\"; exec sleep 600\n");
  ASSERT_TRUE(session.wait_for_text("sh>")) << session.screen();
  session.type("stty size");
  session.press("Enter");
  ASSERT_TRUE(session.wait_for_text("30 100")) << session.screen();
  session.resize(120, 40);
  session.type("stty size");
  session.press("Enter");
  EXPECT_TRUE(session.wait_for_text("40 120")) << session.screen();
  session.type("exit 4");
  session.press("Enter");
  EXPECT_TRUE(session.wait_for_text("status=4")) << session.screen();
}

TEST_F(FarlimRunOnTerminal, TheUsersSettingsComeBackAfterTheEndAndAfterSigterm) {
  TmuxSession& session = start(80, 25,
                               "stty -g > before\n"
                               "\"$FARLIM\" run -- sh -c 'echo up; read line; exit 3'\n"
                               "s=$?; stty -g > after-end; echo \"first=$s\"\n"
                               "sh -c 'echo $$ > pid; exec \"$FARLIM\" run -- sh -c \"echo again; "
                               "exec sleep 60\"'\n"
                               "s=$?; stty -g > after-signal; echo \"second=$s\"\n"
                               "exec sleep 600\n");
  ASSERT_TRUE(session.wait_for_text("up")) << session.screen();
  const std::string before = file("before");
  ASSERT_FALSE(before.empty());
  EXPECT_NE(settings_now(), before) << "the user's terminal is raw during the session";
  session.type("x");
  session.press("Enter");
  ASSERT_TRUE(session.wait_for_text("first=3")) << session.screen();
  EXPECT_EQ(file("after-end"), before);

  ASSERT_TRUE(session.wait_for_text("again")) << session.screen();
  EXPECT_NE(settings_now(), before);
  ::kill(std::stoi(file("pid")), SIGTERM);
  ASSERT_TRUE(session.wait_for_text("second=143")) << session.screen();
  EXPECT_EQ(file("after-signal"), before);
}

// Stopped by job control, the session's terminal gets the shell's settings back from the shell;
// continued, the session puts it in raw mode again, so its keys are keys once more: from the
// background (bg) that stops it again until fg brings it to the foreground, where it is made.
TEST_F(FarlimRunOnTerminal, TheUsersTerminalIsRawAgainAfterAStopAndFg) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "a shell that gives back its settings";
  TmuxSession& session = start(80, 25, "stty -g > before; exec /bin/bash --norc --noprofile -i\n");
  ASSERT_TRUE(session.wait_for_text("sh>")) << session.screen();
  session.type("\"$FARLIM\" run -- sh -c 'echo $PPID > engine; echo up; exec cat'");
  session.press("Enter");
  ASSERT_TRUE(session.wait_for_text("up")) << session.screen();
  const std::string raw = settings_now();
  ASSERT_NE(raw, file("before"));
  ::kill(std::stoi(file("engine")), SIGTSTP);
  ASSERT_TRUE(session.wait_for_text("Stopped")) << session.screen();
  EXPECT_TRUE(testing::eventually([&] { return settings_now() != raw; }));
  // wait returns when the job changes state: stopped by SIGTTOU, 128 + 22.
  session.type("bg; wait %1; echo \"waited=$?\"");
  session.press("Enter");
  ASSERT_TRUE(session.wait_for_text("waited=150")) << session.screen();
  EXPECT_NE(settings_now(), raw);
  session.type("fg");
  session.press("Enter");
  EXPECT_TRUE(testing::eventually([&] { return settings_now() == raw; })) << settings_now();
  // Ctrl-D is a key for the command again, whose terminal makes it the end of cat's input.
  session.press("C-d");
  const auto prompts = [](const std::string& screen) {
    std::size_t found = 0;
    for (std::size_t at = screen.find("sh>"); at != std::string::npos; at = screen.find("sh>", at + 1))
      ++found;
    return found;
  };
  ASSERT_TRUE(session.wait_until([&](const std::string& screen) { return prompts(screen) == 4; }))
      << session.screen();
  session.type("echo \"status=$?\"");
  session.press("Enter");
  EXPECT_TRUE(session.wait_for_text("status=0")) << session.screen();
}

TEST_F(FarlimRunOnTerminal, OutputReachesTheUserAsTheCommandsTerminalProcessedIt) {
  // A bare line feed, as a program in raw mode sends it, moves down without returning: the
  // user's terminal adds no carriage return of its own.
  TmuxSession& session = start(80, 25,
                               "\"$FARLIM\" run -- sh -c 'printf \"ab\\ncd\\n\"; stty -opost; "
                               "printf \"ef\\ngh\"; exec sleep 60'\n");
  ASSERT_TRUE(session.wait_for_text("gh")) << session.screen();
  const std::vector<std::string> lines = session.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "ab");
  EXPECT_EQ(lines[1], "cd");
  EXPECT_EQ(lines[2], "ef");
  EXPECT_EQ(lines[3], "  gh");
}

// The user's terminal goes away under a running command: the command is hung up, and farlim run
// exits as a program whose terminal hung up, with 128 + SIGHUP.
TEST_F(FarlimRunOnTerminal, TheUsersTerminalGoingAwayHangsUpTheCommand) {
  TmuxSession& session = start(80, 25,
                               "trap '' HUP\n"
                               "\"$FARLIM\" run -- sh -c 'echo $$ > pid; exec sleep 600'\n"
                               "echo $? > status\n");
  ASSERT_TRUE(testing::eventually([&] { return !file("pid").empty(); })) << session.screen();
  const pid_t command = std::stoi(file("pid"));
  session.close();
  ASSERT_TRUE(testing::eventually([&] { return !file("status").empty(); }));
  EXPECT_EQ(file("status"), "129\n");
  // Gone, or a zombie that no one has reaped yet.
  const auto ended = [command] {
    std::ifstream stat("/proc/" + std::to_string(command) + "/stat");
    std::string text;
    return !std::getline(stat, text) || text.substr(text.rfind(')') + 2, 1) == "Z";
  };
  EXPECT_TRUE(testing::eventually(ended)) << "the command still runs";
}

}  // namespace
}  // namespace farlim
