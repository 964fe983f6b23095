// farlim-keys edit on a terminal, a tmux pane: the questions it asks after errors, a refused
// load, a busy image and a change made meanwhile, where each answer leads, and Ctrl-C inside an
// editor that keeps it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/farlim_keys_live.h"
#include "tests/support/tmux_session.h"

namespace farlim {
namespace {

using testing::FarlimKeysLive;
using testing::has;
using testing::has_line;
using testing::kF1Pwd;
using testing::kF1PwdTooBigToLoad;
using testing::ProgramResult;
namespace fs = std::filesystem;

// On a terminal an edit asks: "Edit again?" after errors, "Replace them anyway?" after a change
// made meanwhile. The tmux pane is the user's terminal.
class FarlimKeysLiveOnATerminal : public FarlimKeysLive {
 protected:
  void SetUp() override {
    if (!testing::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    FarlimKeysLive::SetUp();
  }
  std::unique_ptr<testing::TmuxSession> start(const std::string& editor) {
    std::map<std::string, std::string> env = {{"FARLIM_MACHINE", machine.image_path()},
                                              {"TMPDIR", temporary().string()},
                                              {"FARLIM1_PROGRAM", FARLIM1_PATH},
                                              {"VISUAL", ""},
                                              {"EDITOR", editor}};
    // A shell reaps the edit and shows its status: tmux may leave a pane whose program ended
    // at once dead without its status. With job control (-m) it runs the edit in a process
    // group of its own, as the user's shell does, so that a Ctrl-C does not reach the shell.
    env["FARLIM_KEYS_PROGRAM"] = FARLIM_KEYS_PATH;
    auto session = std::make_unique<testing::TmuxSession>(
        100, 30,
        std::vector<std::string>{
            "sh", "-mc", "\"$FARLIM_KEYS_PROGRAM\" edit; echo \"edit status=$?\"; exec sleep 600"},
        env);
    EXPECT_TRUE(session->started());
    return session;
  }
  void answer(testing::TmuxSession& session, const std::string& question,
              const std::string& reply) {
    ASSERT_TRUE(session.wait_for_text(question)) << session.screen();
    session.type(reply);
    session.press("Enter");
  }
  // Waits for the edit to end (a sanitized build's exit can be slow on a busy machine) and
  // tells whether it exited with status.
  static bool ended_with(const testing::TmuxSession& session, int status) {
    return session.wait_for_text("edit status=", std::chrono::seconds(30)) &&
           has(session.screen(), "edit status=" + std::to_string(status) + "\n");
  }
};

// The second run of the editor mends the error of the first.
const char* const kErrorThenMended =
    "once=\"$(dirname \"$0\")/once\"\n"
    "if [ -e \"$once\" ]; then sed -i '$d' \"$1\"; " R"(sed -i 's/^F1 = .*/F1 = "pwd" CR/' "$1")"
    "; else touch \"$once\"; echo 'F9 = \"unended' >> \"$1\"; fi";

// The first run leaves an error, the second fails.
const char* const kErrorThenFails =
    "once=\"$(dirname \"$0\")/once\"\n"
    "if [ -e \"$once\" ]; then exit 1; else touch \"$once\"; echo 'F9 = \"unended' >> \"$1\"; fi";

// "n", or the end of input (Ctrl-D), at "Edit again?" after errors or a refused load, and an
// editor that fails on the user's own text once it is reopened: nothing is loaded, and the text
// is kept.
TEST_F(FarlimKeysLiveOnATerminal, AnEditThatEndsAtEditAgainChangesNothingAndIsKept) {
  struct Case {
    std::string editor;
    std::vector<std::string> keys;
    std::string before;  // what is said right before the question
    std::string kept;    // a line of the text kept
  };
  const Case cases[] = {
      {kErrorThenMended, {"n", "Enter"}, ".keys:6:6: error: unterminated string", "F9 = \"unended"},
      {kErrorThenMended, {"C-d"}, ".keys:6:6: error: unterminated string", "F9 = \"unended"},
      {kF1PwdTooBigToLoad, {"n", "Enter"}, "the load was refused: FILE TOO BIG TO LOAD",
       "F1 = \"pwd\" CR"},
      {kErrorThenFails, {"y", "Enter"}, ".keys:6:6: error: unterminated string", "F9 = \"unended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before + " " + c.keys.front());
    fs::remove(machine.dir() / "once");
    const std::vector<std::uint8_t> image = machine.image_bytes();
    const std::vector<std::uint8_t> definitions = area();
    auto session = start(script("ed", c.editor));
    ASSERT_TRUE(session->wait_for_text("Edit again? [y/n]")) << session->screen();
    // (A dead pane loses its first row: what came before the question is read now.)
    EXPECT_TRUE(has(session->screen(), c.before + "\nEdit again?")) << session->screen();
    for (const std::string& key : c.keys) session->press(key);
    EXPECT_TRUE(ended_with(*session, 1)) << session->screen();
    EXPECT_TRUE(has(session->screen(), "the definitions are unchanged")) << session->screen();
    // A refused load's run leaves its traces outside the definitions: those alone are compared.
    if (c.editor == kF1PwdTooBigToLoad)
      EXPECT_TRUE(area() == definitions);
    else
      EXPECT_TRUE(machine.image_bytes() == image);
    expect_kept(session->screen(), c.kept);
  }
}

// Ctrl-C at a question, once the text holds the user's edit: the edit ends by the signal, and the
// text is kept and named.
TEST_F(FarlimKeysLiveOnATerminal, CtrlCAtAQuestionKeepsTheEdit) {
  const std::vector<std::uint8_t> image = machine.image_bytes();
  auto session = start(script("ed", kErrorThenMended));
  ASSERT_TRUE(session->wait_for_text("Edit again? [y/n]")) << session->screen();
  session->press("C-c");
  // The shell ends by SIGINT too, as shells do after a job that SIGINT ended, instead of showing
  // a status: the pane is dead. (tmux may not write so on the pane.)
  EXPECT_TRUE(testing::eventually([&] { return session->format("#{pane_dead}") == "1"; },
                                  std::chrono::seconds(30)))
      << session->screen();
  ASSERT_TRUE(session->wait_for_text("farlim-keys: the definitions are unchanged"))
      << session->screen();
  EXPECT_TRUE(machine.image_bytes() == image);
  expect_kept(session->screen(), "F9 = \"unended");
}

TEST_F(FarlimKeysLiveOnATerminal, ATextWithErrorsIsEditedAgainUntilItIsValid) {
  auto session = start(script("ed", kErrorThenMended));
  answer(*session, "Edit again? [y/n]", "maybe");  // asked again
  answer(*session, "[y/n] maybe", "y");
  EXPECT_TRUE(ended_with(*session, 0)) << session->screen();
  EXPECT_TRUE(has(session->screen(), "the new definitions are loaded"));
  EXPECT_TRUE(has_line(show().out, "F1 = \"pwd\" CR"));
  EXPECT_TRUE(left_in_temporary().empty());
}

TEST_F(FarlimKeysLiveOnATerminal, AChangeMadeMeanwhileIsReplacedOnlyWhenTheUserSaysSo) {
  const std::string editor =
      script("ed", "\"$FARLIM1_PROGRAM\" /c < /dev/null > /dev/null\n" + std::string(kF1Pwd));
  for (const std::string reply : {"n", "y"}) {
    SCOPED_TRACE(reply);
    ASSERT_EQ(farlim1({"E:FIRST.KDF", "/l"}).status, 0);
    auto session = start(editor);
    ASSERT_TRUE(session->wait_for_text("Replace them anyway? [y/n]"));
    EXPECT_TRUE(has(session->screen(),
                    "farlim-keys: The definitions changed while you were editing.\n"
                    "Replace them anyway? [y/n]"))
        << session->screen();
    answer(*session, "Replace them anyway? [y/n]", reply);
    EXPECT_TRUE(ended_with(*session, reply == "y" ? 0 : 1)) << session->screen();
    EXPECT_TRUE(has_line(show().out, "F1 = \"pwd\" CR") == (reply == "y"));
    EXPECT_EQ(show().out.empty(), reply == "n");
    if (reply == "y")
      EXPECT_TRUE(left_in_temporary().empty());
    else
      expect_kept(session->screen(), "F1 = \"pwd\" CR");
  }
}

// ed keeps ISIG: Ctrl-C reaches it and farlim-keys alike, and ed only answers "?". The edit
// goes on, and what ed writes is loaded.
TEST_F(FarlimKeysLiveOnATerminal, CtrlCInsideAnEditorThatKeepsItIsTheEditors) {
  int found = -1;
  testing::run_capturing({"sh", "-c", "command -v ed"}, &found);
  if (found != 0) GTEST_SKIP() << "ed is not installed";
  auto session = start("ed");
  ASSERT_TRUE(session->wait_for_text(std::to_string(example_text.size()))) << session->screen();
  session->press("C-c");
  ASSERT_TRUE(session->wait_for_text("?")) << session->screen();
  for (const std::string command : {"/^F1 /s/ls -l/pwd/", "w", "q"}) {
    session->type(command);
    session->press("Enter");
  }
  EXPECT_TRUE(ended_with(*session, 0)) << session->screen();
  EXPECT_TRUE(has(session->screen(), "the new definitions are loaded")) << session->screen();
  EXPECT_TRUE(has_line(show().out, "F1 = \"pwd\" CR"));
  EXPECT_TRUE(left_in_temporary().empty());
}

// A farlim1 holds the image when the edit is to be loaded: "Try again?" while it is held asks
// again; once it has ended, the edit is loaded. "n" keeps the text and names it.
TEST_F(FarlimKeysLiveOnATerminal, ABusyImageIsTriedAgainWhenTheUserSaysSo) {
  const std::string editor = script("ed", kF1Pwd);
  for (const std::string reply : {"y", "n"}) {
    SCOPED_TRACE(reply);
    ASSERT_EQ(farlim1({"E:FIRST.KDF", "/l"}).status, 0);
    auto farlim1 = farlim1_at_its_menu();
    auto session = start(editor);
    ASSERT_TRUE(session->wait_for_text("Try again? [y/n]", std::chrono::seconds(30)))
        << session->screen();
    if (reply == "y") {
      answer(*session, "Try again? [y/n]", "y");  // still held: asked again
      ASSERT_TRUE(session->wait_until([](const std::string& screen) {
        return screen.find("Try again? [y/n]") != screen.rfind("Try again? [y/n]");
      }, std::chrono::seconds(30))) << session->screen();
    }
    end_menu(*farlim1);
    session->type(reply);
    session->press("Enter");
    EXPECT_TRUE(ended_with(*session, reply == "y" ? 0 : 1)) << session->screen();
    EXPECT_EQ(has_line(show().out, "F1 = \"pwd\" CR"), reply == "y");
    if (reply == "y") {
      EXPECT_TRUE(has(session->screen(), "the new definitions are loaded")) << session->screen();
      EXPECT_TRUE(left_in_temporary().empty());
      continue;
    }
    expect_kept(session->screen(), "F1 = \"pwd\" CR");
  }
}

}  // namespace
}  // namespace farlim
