// farlim-keys edit as a user runs it with no terminal to ask on, over a real machine image with
// the example definitions loaded and editors that are small shell scripts: what an edit puts
// live, every way an edit leaves the definitions as they were, and what it leaves of its text.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/farlim_keys_live.h"

namespace farlim {
namespace {

using testing::FarlimKeysLive;
using testing::has;
using testing::has_line;
using testing::kF1Pwd;
using testing::kF1PwdTooBigToLoad;
using testing::ProgramResult;
namespace fs = std::filesystem;

TEST_F(FarlimKeysLive, AnEditedDefinitionIsLiveAfterwards) {
  const std::string editor = script(
      "ed", std::string(kF1Pwd) + "\nstat -c '%a %n' \"$1\" > \"$(dirname \"$0\")/seen\"");
  const ProgramResult edited = edit({"EDITOR=" + editor});
  EXPECT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(edited.err, "farlim-keys: the new definitions are loaded\n");
  // F1 typed in the translation: input ends at its closing prompt.
  EXPECT_EQ(farlim1({"/k"}, "\x1bOP").status, 3);
  EXPECT_EQ(row(4).substr(0, 25), "p    w    d    CR   FFFF ");
  // The text the editor had: the live one, in a file of the user's own (0600) under TMPDIR.
  const std::string seen = testing::RunningProgram::read_file(machine.dir() / "seen");
  EXPECT_EQ(seen.substr(0, 4), "600 ");
  EXPECT_EQ(fs::path(seen.substr(4, seen.size() - 5)).parent_path(), temporary());
  EXPECT_TRUE(left_in_temporary().empty());
  // Everything else stays as it was.
  EXPECT_EQ(show().out, edited_text());
}

// TMPDIR set but empty is no directory: the text goes under /tmp, and is gone afterwards.
TEST_F(FarlimKeysLive, AnEmptyTmpdirPutsTheTextUnderTmp) {
  const std::string editor =
      script("ed", std::string(kF1Pwd) + "\nprintf %s \"$1\" > \"$(dirname \"$0\")/seen\"");
  const ProgramResult edited = edit({"EDITOR=" + editor, "TMPDIR="});
  EXPECT_EQ(edited.status, 0) << edited.err;
  const fs::path seen = testing::RunningProgram::read_file(machine.dir() / "seen");
  EXPECT_EQ(seen.parent_path(), "/tmp");
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_TRUE(has_line(show().out, "F1 = \"pwd\" CR"));
}

// VISUAL first, then EDITOR, then vi; each as the shells run it, so that an editor with its
// own arguments works.
TEST_F(FarlimKeysLive, TheEditorIsVisualElseEditorElseVi) {
  const std::string good = script("good", kF1Pwd);
  const std::string bad = script("bad", "exit 1");
  const std::string waits =
      script("waits", std::string("[ \"$1\" = -w ] || exit 1\nshift\n") + kF1Pwd);
  fs::create_directory(machine.dir() / "bin");
  const std::string vi = (machine.dir() / "bin" / "vi").string();
  fs::copy_file(good, vi);
  const std::string path = std::string("PATH=") + (machine.dir() / "bin").string() + ":" +
                           std::getenv("PATH");
  const std::vector<std::vector<std::string>> settings = {
      {"VISUAL=" + good, "EDITOR=" + bad},
      {"VISUAL=", "EDITOR=" + good},
      {"EDITOR=" + waits + " -w"},
      {path},
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.front());
    ASSERT_EQ(farlim1({"E:FIRST.KDF", "/l"}).status, 0);
    const ProgramResult edited = edit(setting);
    EXPECT_EQ(edited.status, 0) << edited.err;
    EXPECT_TRUE(has_line(show().out, "F1 = \"pwd\" CR"));
    EXPECT_TRUE(left_in_temporary().empty());
  }
}

// An editor that fails, a text left as it was, a text with errors or too large to read (no
// terminal to ask on): nothing is loaded and nothing of the image changes. What the user wrote
// is kept, unless the editor failed (its first run is on the live text) or the text is the same.
TEST_F(FarlimKeysLive, AnEditThatEndsWithoutAValidChangeChangesNothing) {
  struct Case {
    std::string editor;
    int status;
    std::string said;  // a part of standard error
    std::string kept;  // a line of the text kept, or "" when none is
  };
  const Case cases[] = {
      {"exit 1", 1, "failed: exit status 1", ""},
      {std::string(kF1Pwd) + "\nexit 3", 1, "failed: exit status 3", ""},
      {"kill -9 $$", 1, "failed: ended by signal 9", ""},  // the editor itself killed
      {"rm \"$1\"", 1, "cannot read", ""},
      {std::string(kF1Pwd) + "\ntruncate -s 17M \"$1\"", 1, "cannot read: larger than 16 MB",
       "F1 = \"pwd\" CR"},
      {"true", 0, "no changes made", ""},
      {"echo '# a comment alone' >> \"$1\"", 0, "no changes made", ""},
      {"echo 'F9 = \"unended' >> \"$1\"", 1, ".keys:6:6: error: unterminated string",
       "F9 = \"unended"},
      {"echo 'F9 = NOKEY' >> \"$1\"", 1, ".keys:6:6: error", "F9 = NOKEY"},
  };
  const std::vector<std::uint8_t> image = machine.image_bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.editor);
    const ProgramResult edited = edit({"EDITOR=" + script("ed", c.editor)});
    EXPECT_EQ(edited.status, c.status);
    EXPECT_TRUE(has(edited.err, c.said)) << edited.err;
    EXPECT_TRUE(has(edited.err, "the definitions are unchanged")) << edited.err;
    EXPECT_FALSE(has(edited.err, "[y/n]")) << edited.err;
    EXPECT_TRUE(machine.image_bytes() == image);
    if (c.kept.empty()) {
      EXPECT_FALSE(has(edited.err, "kept")) << edited.err;
      EXPECT_TRUE(left_in_temporary().empty());
    } else {
      expect_kept(edited.err, c.kept);
    }
  }
}

// A text that the room test refuses: the control program's refusal, nothing loaded, the text
// kept.
TEST_F(FarlimKeysLive, ALoadThatTheRoomTestRefusesChangesNothing) {
  const std::string editor = script("ed", kF1PwdTooBigToLoad);
  const std::vector<std::uint8_t> before = area();
  const ProgramResult edited = edit({"EDITOR=" + editor});
  EXPECT_EQ(edited.status, 1);
  EXPECT_TRUE(has(edited.err, "the load was refused: FILE TOO BIG TO LOAD\n")) << edited.err;
  EXPECT_TRUE(area() == before);
  EXPECT_EQ(show().out, example_text);
  expect_kept(edited.err, "F1 = \"pwd\" CR");
}

// The editor itself changes the live definitions (another farlim1 while the user edits): the
// edit notices and, with no terminal to ask on, replaces nothing. The text is kept, unless what
// the other farlim1 loaded is that very text.
TEST_F(FarlimKeysLive, AChangeMadeWhileTheEditorIsOpenIsNotOverwritten) {
  std::ofstream(files() / "other.keys") << "a = b\n";
  std::ofstream(files() / "same.keys") << edited_text();
  for (const std::string name : {"OTHER", "SAME"}) {
    const fs::path text = files() / (name == "OTHER" ? "other.keys" : "same.keys");
    ASSERT_EQ(keys({"compile", text.string(), "-o", (files() / (name + ".KDF")).string()}).status,
              0);
  }
  const std::string others[] = {"/c", "E:OTHER.KDF /l", "E:SAME.KDF /l", "/t"};
  for (const std::string& other : others) {
    SCOPED_TRACE(other);
    ASSERT_EQ(farlim1({"E:FIRST.KDF", "/l"}).status, 0);
    const std::string editor = script(
        "ed", "\"$FARLIM1_PROGRAM\" " + other + " < /dev/null > /dev/null\n" + kF1Pwd);
    const ProgramResult edited = edit({"EDITOR=" + editor});
    const std::string after = show().out;
    if (other == "/t") {  // a switch leaves the definitions: the edit goes in
      EXPECT_EQ(edited.status, 0) << edited.err;
      EXPECT_TRUE(has_line(after, "F1 = \"pwd\" CR"));
      continue;
    }
    EXPECT_EQ(edited.status, 1);
    EXPECT_TRUE(has(edited.err, "The definitions changed while you were editing.\n")) << edited.err;
    EXPECT_TRUE(has(edited.err, "the definitions are unchanged")) << edited.err;
    if (other == "E:SAME.KDF /l") {
      EXPECT_EQ(after, edited_text());
      EXPECT_TRUE(left_in_temporary().empty());
      continue;
    }
    EXPECT_EQ(after, other == "/c" ? "" : "a = b\n");
    expect_kept(edited.err, "F1 = \"pwd\" CR");
  }
}

// SIGTERM or SIGHUP while the editor is open: the editor itself gets it too (not a shell that
// started it), the temporary goes, and farlim-keys ends by that signal with nothing loaded.
TEST_F(FarlimKeysLive, ASignalWhileTheEditorIsOpenReachesItAndLeavesNoTemporary) {
  const fs::path started = machine.dir() / "started";
  const fs::path got = machine.dir() / "got";
  // Each signal it catches is written to "got", and the editor ends.
  const std::string editor = script(
      "ed", kF1Pwd + std::string("\nhere=\"$(dirname \"$0\")\"\n"
                                 "for s in TERM HUP; do\n"
                                 "  trap \"echo $s > '$here/got'; kill \\$!; exit 1\" $s\n"
                                 "done\n"
                                 "touch \"$here/started\"\n"
                                 "sleep 30 & wait"));
  for (const auto& [signal_number, name] : {std::pair{SIGTERM, "TERM"}, std::pair{SIGHUP, "HUP"}}) {
    SCOPED_TRACE(name);
    fs::remove(started);
    fs::remove(got);
    testing::RunningProgram running(FARLIM_KEYS_PATH, {"edit"}, environment({"EDITOR=" + editor}),
                                    machine.dir());
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(started); }));
    EXPECT_EQ(left_in_temporary().size(), 2u);  // the text and the directory a load reads from
    ::kill(running.pid(), signal_number);
    ASSERT_TRUE(testing::eventually([&] { return !running.running(); }));
    EXPECT_EQ(running.finish().status, -1);  // ended by the signal, not by an exit
    const auto editor_got = [&got] { return testing::RunningProgram::read_file(got); };
    EXPECT_TRUE(testing::eventually([&] { return editor_got() == std::string(name) + "\n"; }))
        << "the editor got " << editor_got();
    EXPECT_TRUE(left_in_temporary().empty());
    EXPECT_EQ(show().out, example_text);
  }
}

// SIGINT and SIGQUIT while the editor runs belong to the editor: from the terminal they reach it
// as well, and it decides (ed, vi keep running). The edit goes on to the editor's end. An editor
// that they end ends the edit by the same signal, as git does, with nothing loaded.
TEST_F(FarlimKeysLive, SigintAndSigquitWhileTheEditorIsOpenAreLeftToTheEditor) {
  const std::string editor = script(
      "ed", "here=\"$(dirname \"$0\")\"\ntouch \"$here/started\"\n"
            "while [ ! -e \"$here/go\" ]; do sleep 0.01; done\n" + std::string(kF1Pwd));
  testing::RunningProgram running(FARLIM_KEYS_PATH, {"edit"}, environment({"EDITOR=" + editor}),
                                  machine.dir());
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(machine.dir() / "started"); }));
  ::kill(running.pid(), SIGINT);
  ::kill(running.pid(), SIGQUIT);
  std::ofstream(machine.dir() / "go");
  const ProgramResult edited = running.finish();
  EXPECT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(edited.err, "farlim-keys: the new definitions are loaded\n");
  EXPECT_TRUE(has_line(show().out, "F1 = \"pwd\" CR"));
  EXPECT_TRUE(left_in_temporary().empty());

  const std::vector<std::uint8_t> image = machine.image_bytes();
  const ProgramResult interrupted =
      edit({"EDITOR=" + script("ed", std::string(kF1Pwd) + "\nkill -INT $$")});
  EXPECT_EQ(interrupted.status, -1);  // ended by SIGINT
  EXPECT_TRUE(has(interrupted.err, "the definitions are unchanged")) << interrupted.err;
  EXPECT_TRUE(machine.image_bytes() == image);
  EXPECT_TRUE(left_in_temporary().empty());
}

// Started with SIGHUP ignored (nohup, a shell's `trap '' HUP`), the edit leaves it ignored, and
// so does its editor: a hang-up ends neither, and the edit goes on to its load.
TEST_F(FarlimKeysLive, ASignalIgnoredAtTheStartStaysIgnoredForTheEditAndItsEditor) {
  const std::string editor = script(
      "ed", "here=\"$(dirname \"$0\")\"\n"
            "grep '^SigIgn:' /proc/$$/status > \"$here/ignored\"\n"
            "touch \"$here/started\"\n"
            "while [ ! -e \"$here/go\" ]; do sleep 0.01; done\n" + std::string(kF1Pwd));
  testing::RunningProgram running("/bin/sh",
                                  {"-c", "trap '' HUP; exec \"$0\" edit", FARLIM_KEYS_PATH},
                                  environment({"EDITOR=" + editor}), machine.dir());
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(machine.dir() / "started"); }));
  ::kill(running.pid(), SIGHUP);
  EXPECT_FALSE(
      testing::eventually([&] { return !running.running(); }, std::chrono::milliseconds(200)));
  std::ofstream(machine.dir() / "go");
  const ProgramResult edited = running.finish();
  EXPECT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(edited.err, "farlim-keys: the new definitions are loaded\n");
  EXPECT_TRUE(has_line(show().out, "F1 = \"pwd\" CR"));
  EXPECT_TRUE(left_in_temporary().empty());
  const std::string ignored = testing::RunningProgram::read_file(machine.dir() / "ignored");
  ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0u) << ignored;
  EXPECT_NE(std::stoull(ignored.substr(8), nullptr, 16) & (1ull << (SIGHUP - 1)), 0u) << ignored;
}

// A farlim1 holds the image when the edit is to be loaded (its menu left open elsewhere): with
// no terminal to ask on, the edited text is kept and named, nothing is loaded, status 1.
TEST_F(FarlimKeysLive, AnEditThatCannotBeLoadedForABusyImageIsKept) {
  auto farlim1 = farlim1_at_its_menu();
  const std::vector<std::uint8_t> image = machine.image_bytes();
  const ProgramResult edited = edit({"EDITOR=" + script("ed", kF1Pwd)});
  end_menu(*farlim1);
  EXPECT_EQ(edited.status, 1);
  EXPECT_TRUE(has(edited.err, "another farlim1 is running on this machine")) << edited.err;
  EXPECT_TRUE(machine.image_bytes() == image);
  expect_kept(edited.err, "F1 = \"pwd\" CR");
}

// The image is gone, or has no engine, by the time the edit is to be loaded: status 2 as for a
// machine without the engine, and the text kept.
TEST_F(FarlimKeysLive, AnEditForAnImageGoneOrWithoutTheEngineIsKept) {
  const fs::path fresh = machine.dir() / "fresh";
  { MachineImage created(fresh.string(), MachineImage::Mode::create_if_absent, false); }
  struct Case {
    std::string image_made;  // by the editor, after its edit
    std::string said;
  };
  const Case cases[] = {
      {": > \"$FARLIM_MACHINE\"", "farlim-keys: machine image " + machine.image_path()},
      {"cp '" + fresh.string() + "' \"$FARLIM_MACHINE\"",
       "farlim-keys: FARLIM not loaded - execution terminated\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image_made);
    fs::remove(machine.image_path());
    machine.load_engine();
    ASSERT_EQ(farlim1({"E:FIRST.KDF", "/l"}).status, 0);
    const ProgramResult edited =
        edit({"EDITOR=" + script("ed", std::string(kF1Pwd) + "\n" + c.image_made)});
    EXPECT_EQ(edited.status, 2);
    EXPECT_TRUE(has(edited.err, c.said)) << edited.err;
    EXPECT_TRUE(has(edited.err, "the definitions are unchanged")) << edited.err;
    expect_kept(edited.err, "F1 = \"pwd\" CR");
  }
}

}  // namespace
}  // namespace farlim
