// The keys through `farlim run`: piped and typed keys reaching the command, a terminal's replies
// and keys cut by a read, the terminal's own key sequences, long definitions, a served image, and
// recording with its key and its lock.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/engine_lock.h"
#include "platform/machine/machine_image.h"
#include "tests/support/area_check.h"
#include "tests/support/farlim_run_fixture.h"
#include "tests/support/key_files.h"
#include "tests/support/program_runner.h"

namespace farlim {
namespace {

using testing::eventually;
using testing::FarlimRun;
using testing::kSanitized;
using testing::ProgramResult;
using testing::run_program;
using testing::RunningProgram;

// Numbered lines, each shorter than a terminal's line buffer.
std::string numbered_lines(std::size_t bytes) {
  std::string text;
  for (int line = 0; text.size() < bytes; ++line) {
    const std::string number = std::to_string(line);
    text += std::string(98 - number.size(), '.') + number + "\n";
  }
  return text;
}

TEST_F(FarlimRun, PipedKeysReachTheCommandAndTheirEndEndsIt) {
  // The terminal echoes each line as it comes; cat writes it when it reads it. A last line
  // without its line feed reaches cat and then ends it all the same.
  const struct {
    const char* what;
    std::string input;
    std::string output;
  } cases[] = {
      {"a line", "abc\n", "abc\r\nabc\r\n"},
      {"a line without its end", "abc", "abcabc"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramResult result = run({"cat"}, c.input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.output);
  }
}

TEST_F(FarlimRun, ManyTypedLinesReachACommandThatReadsLateWholeAndInOrder) {
  const std::string lines = numbered_lines(100 * 1024);
  const ProgramResult result = run({"sh", "-c", "sleep 1; exec cat > \"$0\"", path("got")}, lines);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(file("got") == lines) << "the command got other bytes than were typed";
}

// F12, the key, what is typed, F12: a bell for each of the first two steps and two for the store,
// on the user's terminal and never to the command; the key then types its definition.
// F12 by default, and as --record-key=F12 names it; F11, which has no slot either, in its place,
// as xterm sends it or as the terminal's entry gives it (ncsa's kf11).
TEST_F(FarlimRun, ARecordingRingsItsStepsToTheUserAndDefinesTheKey) {
  const std::string f5 = "\x1b[15~";
  const std::vector<std::string> read_a_line = {
      "sh", "-c", "read line; printf %s \"$line\" > \"$0\"", path("got")};
  struct Case {
    std::vector<std::string> options;
    std::string record_key;  // as the terminal sends it
    std::string term = "";   // TERM, when not the tests' own
  };
  const Case cases[] = {{{}, "\x1b[24~"},
                        {{"--record-key=F12"}, "\x1b[24~"},
                        {{"--record-key=F11"}, "\x1b[23~"},
                        {{"--record-key=<8500>"}, "\x1b[23~"},
                        {{"--record-key=F11"}, "\x1b[29~", "ncsa"}};
  for (const Case& c : cases) {
    const std::vector<std::string>& options = c.options;
    const std::string& f12 = c.record_key;
    SCOPED_TRACE((options.empty() ? "default" : options.front()) + " " + c.term);
    std::filesystem::remove(machine.image_path());
    std::vector<std::string> arguments{"run"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back("--");
    arguments.insert(arguments.end(), read_a_line.begin(), read_a_line.end());
    std::vector<std::string> environment{"FARLIM_MACHINE=" + machine.image_path()};
    if (!c.term.empty()) environment.push_back("TERM=" + c.term);
    const ProgramResult recorded =
        run_program(FARLIM_PATH, arguments, environment, machine.dir(), f12 + f5 + "ls\r" + f12);
    EXPECT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_EQ(recorded.err.find("warning"), std::string::npos) << recorded.err;
    // The bells, then the terminal's echo of what the command got.
    EXPECT_EQ(recorded.out, "\a\a\a\als\r\n");
    EXPECT_EQ(file("got"), "ls");

    const ProgramResult typed = run(read_a_line, f5);
    EXPECT_EQ(typed.out, "ls\r\n");
    EXPECT_EQ(file("got"), "ls");
  }
}

TEST_F(FarlimRun, TheRecordKeyIsAnyKeyNamedAsKeyTextsNameIt) {
  const std::string alt_r = "\x1br", f5 = "\x1b[15~";
  const std::vector<std::string> read_a_line = {"sh", "-c", "read line; printf %s \"$line\" > \"$0\"",
                                                path("got")};
  const ProgramResult recorded = run(read_a_line, alt_r + f5 + "q\r" + alt_r);
  EXPECT_EQ(recorded.out.find('\a'), std::string::npos)
      << "Alt-R is a key like any other without the option";

  std::vector<std::string> arguments{"run", "--record-key=~R", "--"};
  arguments.insert(arguments.end(), read_a_line.begin(), read_a_line.end());
  const ProgramResult with_option =
      run_program(FARLIM_PATH, arguments, {"FARLIM_MACHINE=" + machine.image_path()},
                  machine.dir(), alt_r + f5 + "q\r" + alt_r);
  EXPECT_EQ(with_option.status, 0) << with_option.err;
  EXPECT_EQ(with_option.out, "\a\a\a\aq\r\n");
  EXPECT_NE(with_option.err.find("~R is the record key now"), std::string::npos)
      << with_option.err;
  EXPECT_EQ(file("got"), "q");
  EXPECT_EQ(run(read_a_line, f5).out, "q\r\n");

  const ProgramResult unknown = run_program(FARLIM_PATH, {"run", "--record-key=F13", "--", "true"},
                                            {"FARLIM_MACHINE=" + machine.image_path()},
                                            machine.dir());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("F13 is no key name"), std::string::npos) << unknown.err;
}

// A session stores a recording under the control program's lock for a moment only: a farlim1
// started meanwhile waits for it rather than failing.
TEST_F(FarlimRun, AFarlim1StartedWhileTheLockIsHeldForAMomentWaitsForIt) {
  run({"true"});
  MachineImage holder(machine.image_path(), MachineImage::Mode::read_existing, false);
  ASSERT_TRUE(holder.try_lock());
  testing::RunningProgram farlim1(FARLIM1_PATH, {}, {"FARLIM_MACHINE=" + machine.image_path()},
                                  machine.dir());
  // Let go once it is seen waiting for the lock.
  EXPECT_TRUE(testing::eventually([&] { return testing::pausing(farlim1.pid()); }));
  holder.unlock();
  farlim1.write_input("r");
  const ProgramResult started = farlim1.finish();
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_NE(started.out.find("FARLIM MENU"), std::string::npos) << started.out;
}

// vim, neovim and tmux ask the terminal at their start (DECRQSS, XTVERSION, OSC colours): the
// answers come back among the keys, and reach the command untouched.
TEST_F(FarlimRun, ATerminalsRepliesReachTheCommandUntouched) {
  define("~P = \"alt-p\"\nb = \"B\"\n");
  const struct {
    const char* what;
    std::string typed;
    std::string shown;  // by cat -v
  } cases[] = {
      {"DECRQSS", "\x1bP1$r0m\x1b\\", "^[P1$r0m^[\\"},
      {"an OSC colour", "\x1b]11;rgb:bbbb/bbbb/bbbb\x07", "^[]11;rgb:bbbb/bbbb/bbbb^G"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramResult result = run({"cat", "-v"}, c.typed + "\n");
    EXPECT_EQ(result.status, 0) << result.err;
    // The terminal's echo of the line, then cat's.
    EXPECT_EQ(result.out, c.shown + "\r\n" + c.shown + "\r\n");
  }
}

// F1 in two reads, as over a slow line: ESC O now, P a moment later. It is F1, not Alt-O and P.
TEST_F(FarlimRun, AKeyCutByAReadIsOneKeyWhenItsRestComesPromptly) {
  define("F1 = \"alpha\"\n~O = \"alt-o\"\n");
  // Its rest is there by the time the session asks, in a read after the first.
  const auto farlim = start({"cat", "-v"}, {}, true);
  farlim->write_input("\x1bO");
  farlim->write_input("P\n");
  const ProgramResult result = farlim->finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "alpha\r\nalpha\r\n");
}

// Without its rest, a cut key's bytes pass as typed after the wait: the command's terminal
// echoes them while nothing more has come.
TEST_F(FarlimRun, AKeyCutByAReadPassesAsTypedWhenNoRestComes) {
  define("~O = \"alt-o\"\n");
  const auto farlim = start({"cat", "-v"});
  farlim->write_input("\x1bO");
  EXPECT_TRUE(eventually([&] { return farlim->output_so_far() == "^[O"; }))
      << farlim->output_so_far();
  farlim->write_input("P\n");
  EXPECT_EQ(farlim->finish().out, "^[OP\r\n^[OP\r\n");
}

// One read of 2,000 presses of a key defined as 32,000 keys is 64 MB for the command: it goes
// out as the command takes it, in a session that holds a few megabytes meanwhile.
TEST_F(FarlimRun, OneReadOfManyLongDefinitionsNeedsLittleMemory) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  machine.load_engine(32377);
  define("F1 = \"" + std::string(32000, 'a') + "\"\n");
  std::string presses;
  for (int key = 0; key < 2000; ++key) presses += "\x1bOP";
  // The keys go only once the command's terminal is raw: a terminal in canonical mode keeps a
  // line of 4 KB at most.
  RunningProgram farlim(
      "/bin/sh",
      {"-c", "ulimit -v 49152 && exec \"$0\" run -- sh -c 'stty raw -echo; touch \"$1\"; "
             "exec head -c 64000000 | wc -c' sh \"$1\"",
       FARLIM_PATH, path("ready")},
      {"FARLIM_MACHINE=" + machine.image_path()}, machine.dir());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(machine.dir() / "ready"); }));
  farlim.write_input(presses);
  const ProgramResult result = farlim.finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("64000000"), std::string::npos) << result.out;
}

// The key sequences of the terminal's entry: its own keys win over xterm's forms and the record
// key, which is the entry's F12; sequences not led by ESC are no keys of their own.
TEST_F(FarlimRun, TheTerminalsEntryTellsItsKeysAndItsF12) {
  define("F1 = \"alpha\"\nF7 = \"seven\"\n^A = \"ctl-a\"\n");
  const struct {
    const char* what;
    const char* term;
    std::string typed;
    std::string out;
  } cases[] = {
      // pcvt25 sends ESC [ 24 ~, xterm's F12, for F7; it has no F12 of its own.
      {"pcvt25's F7", "pcvt25", "\x1b[24~\n", "seven\r\nseven\r\n"},
      // ncsa's F12 starts a recording, and again cancels it: one bell.
      {"ncsa's F12", "ncsa", "\x1b[31~\x1b[31~", "\a"},
      {"ncsa's F7", "ncsa", "\x1b[24~\n", "seven\r\nseven\r\n"},
      // wy50's F1 is Ctrl-A @ CR: typed, they are three keys.
      {"Ctrl-A, @ and Enter under wy50", "wy50", "\x01@\r", "ctl-a@\r\nctl-a@\r\n"},
      // ex155's Shift-Tab, ESC [, would take the front of the paste mark.
      {"a paste under ex155", "ex155", "\x1b[200~\x1bOP\x1b[201~\n",
       "^[[200~^[OP^[[201~\r\n^[[200~^[OP^[[201~\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramResult result = run({"cat", "-v"}, c.typed, {std::string("TERM=") + c.term});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
  }
}

// While farlim x11 or farlim evdev serves the image, the keys reaching a session were replaced
// already: it replaces and records nothing.
TEST_F(FarlimRun, OnAServedImageTheKeysPassAsTyped) {
  define("F1 = \"alpha\"\n");
  const std::string typed = "\x1bOP\x1b[24~\x1b[15~x\x1b[24~\n";
  {
    const EngineServing serving(machine.image_path());
    const ProgramResult served = run({"cat", "-v"}, typed);
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(served.out, "^[OP^[[24~^[[15~x^[[24~\r\n^[OP^[[24~^[[15~x^[[24~\r\n");
  }
  EXPECT_EQ(run({"cat", "-v"}, "\x1bOP\n").out, "alpha\r\nalpha\r\n");
}

// A recording lives in the session until its record key: a session killed in the middle of one
// leaves the area as the last store left it.
TEST_F(FarlimRun, ASessionKilledInARecordingLosesOnlyThatRecording) {
  define("F5 = \"old\"\n");
  const std::string f12 = "\x1b[24~", f5 = "\x1b[15~", f6 = "\x1b[17~";
  std::unique_ptr<RunningProgram> session = start({"cat"});
  session->write_input(f12 + f6 + "ab" + f12 + f12 + f5 + "ls");
  // Four bells for F6's recording, two for the one of F5 begun, and the terminal's echo of ls.
  ASSERT_TRUE(eventually([&] {
    const std::string out = session->output_so_far();
    return std::count(out.begin(), out.end(), '\a') == 6 && out.ends_with("ls");
  })) << session->output_so_far();
  ::kill(session->pid(), SIGKILL);
  session->finish();
  MachineImage image = machine.image();
  const EngineBlock block = machine.block(image);
  EXPECT_EQ(testing::area_fault(block), std::nullopt);
  EXPECT_EQ(testing::definition_of(block, 0x3F00), testing::typed_text("old"));
  EXPECT_EQ(testing::definition_of(block, 0x4000), testing::typed_text("ab"));
}

}  // namespace
}  // namespace farlim
