// The engine at work in `farlim run` on a real terminal (tmux), with definitions compiled and
// loaded as a user does it: a defined key reaches the command as its definition, read live at
// every key, while pasted text and a control program in the session get the keys as typed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine_image.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"
#include "tests/support/tmux_session.h"

namespace farlim {
namespace {

using namespace std::chrono_literals;
using testing::ProgramResult;
using testing::run_program;
using testing::RunningProgram;
using testing::TmuxSession;

// How many rows of the pane read exactly `text`.
long rows_reading(const TmuxSession& session, const std::string& text) {
  const std::vector<std::string> rows = session.lines();
  return std::count(rows.begin(), rows.end(), text);
}

std::string last_bytes(const std::string& bytes, std::size_t count) {
  return bytes.substr(bytes.size() - std::min(bytes.size(), count));
}

// F1's definition in every test's first load, and what cat -v shows for F1's own bytes.
constexpr const char* kAlpha = "alpha";
constexpr const char* kF1AsTyped = "^[OP";

class FarlimRunEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    char pattern[] = "/tmp/farlim-engine-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    // Room for a definition of some thousands of keys.
    const ProgramResult loaded = run_program(FARLIM_PATH, {"--free-words=16000"},
                                             {"FARLIM_MACHINE=" + machine()}, dir_);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    ASSERT_NO_FATAL_FAILURE(load("ALPHA", std::string("F1 = \"") + kAlpha + "\"\n"));
  }
  void TearDown() override {
    session_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  std::string machine() const { return (dir_ / "machine").string(); }

  // Compiles `text` into NAME.KDF in the test's directory.
  void compile(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / (name + ".txt")) << text;
    const ProgramResult compiled =
        run_program(FARLIM_KEYS_PATH,
                    {"compile", (dir_ / (name + ".txt")).string(), "-o",
                     (dir_ / (name + ".KDF")).string()},
                    {}, dir_);
    ASSERT_EQ(compiled.status, 0) << compiled.err;
  }
  // Compiles `text` into NAME.KDF and loads it with farlim1 NAME.KDF /l from the test's
  // directory, which is drive C of that run.
  void load(const std::string& name, const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(compile(name, text));
    const ProgramResult loaded = run_program(
        "/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" \"$3\" /l", "sh", dir_.string(), FARLIM1_PATH,
                    name + ".KDF"},
        {"FARLIM_MACHINE=" + machine()}, dir_);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    ASSERT_NE(loaded.out.find("File loaded"), std::string::npos) << loaded.out;
  }

  // farlim1 ARGUMENTS in a terminal of its own on the same machine image, drive X: being the
  // test's directory, to its end; its last screen.
  std::string farlim1_in_another_terminal(const std::string& arguments) {
    TmuxSession other(80, 25,
                      {"sh", "-c", "\"$FARLIM1\" " + arguments + "; echo \"status=$?\"; "
                                   "exec sleep 600"},
                      {{"FARLIM1", FARLIM1_PATH},
                       {"FARLIM_MACHINE", machine()},
                       {"FARLIM_DRIVE_X", dir_.string()}});
    EXPECT_TRUE(other.started());
    EXPECT_TRUE(other.wait_for_text("status=0", 30s)) << other.screen();
    return other.screen();
  }

  // A terminal of 80x25 running the shell script `script` in the test's directory, with the
  // programs' paths in $FARLIM and $FARLIM1.
  TmuxSession& start(const std::string& script) {
    std::ofstream(dir_ / "script") << "cd \"$RUN_DIR\" || exit 1\n" << script;
    session_ = std::make_unique<TmuxSession>(
        80, 25, std::vector<std::string>{"sh", (dir_ / "script").string()},
        std::map<std::string, std::string>{{"FARLIM", FARLIM_PATH},
                                           {"FARLIM1", FARLIM1_PATH},
                                           {"FARLIM_MACHINE", machine()},
                                           {"FARLIM_SESSION", ""},
                                           {"RUN_DIR", dir_.string()},
                                           {"PS1", "sh> "}});
    EXPECT_TRUE(session_->started());
    return *session_;
  }
  // `farlim run` with cat -v, which shows what it gets, ESC as ^[; ready when "ready" shows,
  // the user's terminal raw by then.
  TmuxSession& start_cat(const std::string& term = "") {
    const std::string setting = term.empty() ? "" : "TERM=" + term + " ";
    TmuxSession& session =
        start(setting + "\"$FARLIM\" run -- sh -c 'echo ready; exec cat -v'; exec sleep 600\n");
    EXPECT_TRUE(session.wait_for_text("ready")) << session.screen();
    return session;
  }
  // Waits until `count` rows read `text`.
  static bool wait_for_rows(const TmuxSession& session, const std::string& text, long count,
                            std::chrono::milliseconds limit = 20s) {
    return session.wait_until(
        [&](const std::string&) { return rows_reading(session, text) == count; }, limit);
  }

  std::string file(const std::string& name) const { return RunningProgram::read_file(dir_ / name); }

  std::filesystem::path dir_;
  std::unique_ptr<TmuxSession> session_;
};

TEST_F(FarlimRunEngine, ADefinedKeyReachesTheCommandAsItsDefinition) {
  struct Way {
    const char* what;
    void (*type)(TmuxSession&);
  };
  const Way ways[] = {
      {"F1 pressed", [](TmuxSession& s) { s.press("F1"); }},
      {"ESC O P typed", [](TmuxSession& s) { s.type("\x1BOP"); }},
      {"ESC [ 11 ~ typed", [](TmuxSession& s) { s.type("\x1B[11~"); }},
  };
  TmuxSession& session = start_cat();
  long shown = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    way.type(session);
    session.press("Enter");
    // The line as the terminal echoed it, then as cat wrote it.
    shown += 2;
    EXPECT_TRUE(wait_for_rows(session, kAlpha, shown)) << session.screen();
  }
  EXPECT_EQ(session.screen().find("^["), std::string::npos) << session.screen();
}

TEST_F(FarlimRunEngine, ExtendedKeysOfADefinitionAreSentAsTheSessionsTerminalSendsThem) {
  ASSERT_NO_FATAL_FAILURE(load("KEYS", "F1 = \"x\" UP ^A \"y\"\n"));
  struct Terminal {
    const char* term;
    const char* f1;     // the terminal's own F1
    const char* shown;  // what cat -v shows for the definition
  };
  const Terminal terminals[] = {
      {"screen", "\x1BOP", "x^[OA^Ay"},
      {"linux", "\x1B[[A", "x^[[A^Ay"},
  };
  for (const Terminal& terminal : terminals) {
    SCOPED_TRACE(terminal.term);
    TmuxSession& session = start_cat(terminal.term);
    session.type(terminal.f1);
    session.press("Enter");
    EXPECT_TRUE(wait_for_rows(session, terminal.shown, 2)) << session.screen();
  }
}

TEST_F(FarlimRunEngine, TheSwitchInAnotherTerminalTurnsReplacementOffAndOnAtTheNextKey) {
  TmuxSession& session = start_cat();
  session.press("F1");
  session.press("Enter");
  ASSERT_TRUE(wait_for_rows(session, kAlpha, 2)) << session.screen();

  EXPECT_NE(farlim1_in_another_terminal("/t").find("FARLIM mode switched OFF"),
            std::string::npos);
  session.press("F1");
  session.press("Enter");
  EXPECT_TRUE(wait_for_rows(session, kF1AsTyped, 2)) << session.screen();

  EXPECT_NE(farlim1_in_another_terminal("/t").find("FARLIM mode switched ON"),
            std::string::npos);
  session.press("F1");
  session.press("Enter");
  EXPECT_TRUE(wait_for_rows(session, kAlpha, 4)) << session.screen();
  EXPECT_EQ(rows_reading(session, kF1AsTyped), 2);
}

TEST_F(FarlimRunEngine, ALoadOrClearInAnotherTerminalTakesEffectAtTheNextKey) {
  TmuxSession& session = start_cat();
  session.press("F1");
  session.press("Enter");
  ASSERT_TRUE(wait_for_rows(session, kAlpha, 2)) << session.screen();

  ASSERT_NO_FATAL_FAILURE(compile("BRAVO", "F1 = \"bravo\"\n"));
  EXPECT_NE(farlim1_in_another_terminal("X:BRAVO.KDF /l").find("File loaded"),
            std::string::npos);
  session.press("F1");
  session.press("Enter");
  EXPECT_TRUE(wait_for_rows(session, "bravo", 2)) << session.screen();

  EXPECT_NE(farlim1_in_another_terminal("/c").find("Key definitions cleared"),
            std::string::npos);
  session.press("F1");
  session.press("Enter");
  EXPECT_TRUE(wait_for_rows(session, kF1AsTyped, 2)) << session.screen();
  EXPECT_EQ(rows_reading(session, kAlpha), 2);
  EXPECT_EQ(rows_reading(session, "bravo"), 2);
}

// A control program is known by what it is: farlim1, or a copy of it under another name.
TEST_F(FarlimRunEngine, AControlProgramInTheSessionGetsTheKeysAsTyped) {
  ASSERT_NO_FATAL_FAILURE(load("ECHO", "F1 = \"echo k1\" CR\n"));
  for (const char* command : {"\"$FARLIM1\" /k", "cp \"$FARLIM1\" ctl && ./ctl /k"}) {
    SCOPED_TRACE(command);
    TmuxSession& session = start("\"$FARLIM\" run -- sh; exec sleep 600\n");
    ASSERT_TRUE(session.wait_for_text("sh>")) << session.screen();
    session.type(command);
    session.press("Enter");
    ASSERT_TRUE(session.wait_for_text("Please enter key to translate")) << session.screen();
    session.press("F1");
    // F1's own translation: its name, then the names of its definition. Had the definition been
    // typed into farlim1, 'e' would be the key translated.
    ASSERT_TRUE(session.wait_for_text("Enter \"Y\" to display another key")) << session.screen();
    const std::vector<std::string> rows = session.lines();
    ASSERT_GE(rows.size(), 5u);
    EXPECT_EQ(rows[0].substr(0, 36), "Please enter key to translate     F1") << session.screen();
    EXPECT_EQ(rows[4], "e    c    h    o    SPAC k    1    CR   FFFF") << session.screen();

    session.press("n");
    ASSERT_TRUE(session.wait_for_text("FARLIM1 execution terminated")) << session.screen();
    ASSERT_TRUE(session.wait_until([](const std::string& screen) {
      return screen.find("sh>", screen.find("FARLIM1 execution terminated")) != std::string::npos;
    })) << session.screen();
    // Back at the shell, F1 is replaced again.
    session.press("F1");
    EXPECT_TRUE(wait_for_rows(session, "k1", 1)) << session.screen();
    EXPECT_TRUE(wait_for_rows(session, "sh> echo k1", 1)) << session.screen();
  }
}

TEST_F(FarlimRunEngine, ADefinitionLongerThanTheTerminalsBufferArrivesWholeAndInOrder) {
  // 100 lines of 79 characters and Enter: 8,000 keys, twice what the command's terminal holds.
  std::string definition = "F1 =";
  std::string expected;
  for (int line = 0; line < 100; ++line) {
    std::string text = "line " + std::to_string(line) + " ";
    for (int column = static_cast<int>(text.size()); column < 79; ++column)
      text += static_cast<char>('a' + (line * 7 + column) % 26);
    definition += " \"" + text + "\" CR";
    expected += text + "\n";
  }
  ASSERT_NO_FATAL_FAILURE(load("LONG", definition + "\n"));
  TmuxSession& session = start(
      "\"$FARLIM\" run -- sh -c 'echo ready; exec cat > got'; echo \"status=$?\"; "
      "exec sleep 600\n");
  ASSERT_TRUE(session.wait_for_text("ready")) << session.screen();
  // The end of input right behind it: it must come after the definition's last key.
  session.press("F1");
  session.press("C-d");
  ASSERT_TRUE(session.wait_for_text("status=0", 60s)) << session.screen();
  const std::string got = file("got");
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "what cat got differs from the definition";
}

TEST_F(FarlimRunEngine, PastedTextIsNotReplaced) {
  struct Paste {
    const char* what;
    std::vector<std::string> pieces;  // typed one after another
  };
  const Paste pastes[] = {
      {"typed at once", {"\x1B[200~\x1BOP\x1B[201~"}},
      {"typed in pieces", {"\x1B[200~", "\x1BOP", "\x1B[201~"}},
  };
  TmuxSession& session = start_cat();
  long shown = 0;
  for (const Paste& paste : pastes) {
    SCOPED_TRACE(paste.what);
    for (const std::string& piece : paste.pieces) session.type(piece);
    // F1 after the paste is replaced again.
    session.press("F1");
    session.press("Enter");
    shown += 2;
    EXPECT_TRUE(wait_for_rows(session, "^[[200~^[OP^[[201~alpha", shown)) << session.screen();
  }
}

// A terminal pastes in reads of its buffer's size (4,095 bytes on Linux), wherever they fall: a
// paste of one size or another ends inside a read, and its end mark, cut in two, must still end
// it for the keys typed after it.
TEST_F(FarlimRunEngine, APasteOfAnySizeEndsForTheKeysTypedAfterIt) {
  TmuxSession& session = start(
      "\"$FARLIM\" run -- sh -c 'stty raw -echo; printf \"\\033[?2004h\"; echo ready; "
      "exec cat > got'; exec sleep 600\n");
  ASSERT_TRUE(session.wait_for_text("ready")) << session.screen();
  std::string expected;
  for (std::size_t size = 4080; size <= 4090; ++size) {
    SCOPED_TRACE(size);
    session.paste(std::string(size, 'x'));
    session.press("F1");
    expected += "\x1B[200~" + std::string(size, 'x') + "\x1B[201~" + kAlpha;
    // Each paste on its own, from the start of a read.
    ASSERT_TRUE(testing::eventually([&] { return file("got") == expected; }, 20s))
        << "the command got " << file("got").size() << " bytes of " << expected.size()
        << ", ending with " << ::testing::PrintToString(last_bytes(file("got"), 16));
  }
}


// farlim1 with keys from a pipe, on the test's image, drive C being the test's directory: its
// final screen as text.
ProgramResult farlim1_with_keys(const std::filesystem::path& dir, const std::string& machine,
                                const std::vector<std::string>& arguments, const std::string& keys) {
  std::vector<std::string> command{"-c", "cd \"$0\" && exec \"$@\"", dir.string(), FARLIM1_PATH};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run_program("/bin/sh", command, {"FARLIM_MACHINE=" + machine}, dir, keys);
}

// Whether the directory's page names the key, after its heading.
bool directory_lists(const ProgramResult& directory, const std::string& key) {
  const std::size_t heading = directory.out.find("UPPER CASE");
  return heading != std::string::npos && directory.out.find(key, heading) != std::string::npos;
}

// F12, F5, "ls" Enter, F12 in a session: F5 is then a definition like any other, listed,
// translated, saved, and typed by the engine; F12, F5, F12 takes it away again.
TEST_F(FarlimRunEngine, AKeyRecordedInTheSessionIsADefinitionLikeAnyOther) {
  TmuxSession& session = start_cat();
  session.press("F12");
  session.press("F5");
  session.type("ls");
  session.press("Enter");
  session.press("F12");
  ASSERT_TRUE(wait_for_rows(session, "ls", 2)) << session.screen();
  ASSERT_TRUE(testing::eventually([&] {
    return directory_lists(farlim1_with_keys(dir_, machine(), {"/d"}, "x"), " F5");
  })) << farlim1_with_keys(dir_, machine(), {"/d"}, "x").out;

  // Its input ends at the question after the translation, which the final screen keeps.
  const ProgramResult translation = farlim1_with_keys(dir_, machine(), {"/k"}, "\x1b[15~");
  EXPECT_NE(translation.out.find("\nl    s    CR   FFFF\n"), std::string::npos) << translation.out;
  const ProgramResult saved = farlim1_with_keys(dir_, machine(), {"REC", "/s"}, "");
  EXPECT_NE(saved.out.find("File saved"), std::string::npos) << saved.out;
  const ProgramResult dumped =
      run_program(FARLIM_KEYS_PATH, {"dump", (dir_ / "rec").string()}, {}, dir_);
  EXPECT_EQ(dumped.out, "F1 = \"alpha\"\nF5 = l s CR\n") << dumped.err;

  session.press("F5");
  EXPECT_TRUE(wait_for_rows(session, "ls", 4)) << session.screen();

  session.press("F12");
  session.press("F5");
  session.press("F12");
  session.press("F5");
  session.press("Enter");
  EXPECT_TRUE(wait_for_rows(session, "^[[15~", 2)) << session.screen();
  EXPECT_FALSE(directory_lists(farlim1_with_keys(dir_, machine(), {"/d"}, "x"), " F5"));
}

// While a farlim1 runs on the image in another terminal, the store at the record key changes
// nothing; the recording's keys still reach the command.
TEST_F(FarlimRunEngine, ARecordingWhileAFarlim1RunsElsewhereStoresNothing) {
  TmuxSession& session = start_cat();
  RunningProgram farlim1(FARLIM1_PATH, {}, {"FARLIM_MACHINE=" + machine()}, dir_);
  ASSERT_TRUE(testing::lock_held_by_another(machine()));
  session.press("F12");
  session.press("F5");
  session.type("ls");
  session.press("Enter");
  session.press("F12");
  session.type("done");
  session.press("Enter");
  ASSERT_TRUE(wait_for_rows(session, "done", 2)) << session.screen();
  EXPECT_EQ(rows_reading(session, "ls"), 2);

  farlim1.write_input("r");
  EXPECT_EQ(farlim1.finish().status, 0);
  EXPECT_FALSE(directory_lists(farlim1_with_keys(dir_, machine(), {"/d"}, "x"), " F5"));
  session.press("F5");
  session.press("Enter");
  EXPECT_TRUE(wait_for_rows(session, "^[[15~", 2)) << session.screen();
}

// The record key comes while a farlim1 holds the lock: the store waits for it, as a farlim1
// waits for a store, and the farlim1 ending within that second lets the recording in. (The
// keys come from a pipe, so that the bells can be counted in what reaches the user.)
TEST_F(FarlimRunEngine, ARecordingWaitsForAFarlim1ThatEndsWithinASecond) {
  if (!testing::pauses_seen())
    GTEST_SKIP() << "the kernel does not say what a process waits in";
  RunningProgram farlim1(FARLIM1_PATH, {}, {"FARLIM_MACHINE=" + machine()}, dir_);
  ASSERT_TRUE(testing::lock_held_by_another(machine()));
  RunningProgram session(FARLIM_PATH, {"run", "--", "cat"}, {"FARLIM_MACHINE=" + machine()},
                         dir_);
  session.write_input("\x1b[24~\x1b[15~ls\r\x1b[24~");
  // The session waits for the lock; the farlim1 ends meanwhile.
  EXPECT_TRUE(testing::eventually([&] { return testing::pausing(session.pid()); }));
  farlim1.write_input("r");
  EXPECT_EQ(farlim1.finish().status, 0);
  const ProgramResult ended = session.finish();
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(std::count(ended.out.begin(), ended.out.end(), '\a'), 4) << ended.out;
  const ProgramResult translation = farlim1_with_keys(dir_, machine(), {"/k"}, "\x1b[15~");
  EXPECT_NE(translation.out.find("\nl    s    CR   FFFF\n"), std::string::npos) << translation.out;
}

}  // namespace
}  // namespace farlim
