// farlim-keys show and edit as a user runs them, over a real machine image with the example
// definitions loaded and editors that are small shell scripts: what show prints, what an edit
// puts live, and every way an edit leaves the definitions (and the temporary directory) as they
// were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/definition_area.h"
#include "tests/support/key_files.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"
#include "tests/support/tmux_session.h"

namespace farlim {
namespace {

namespace fs = std::filesystem;
using testing::ProgramResult;

constexpr const char* kF1Pwd = R"(sed -i 's/^F1 = .*/F1 = "pwd" CR/' "$1")";

class FarlimKeysLive : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(files());
    fs::create_directory(temporary());
    machine.load_engine();
    ASSERT_EQ(keys({"compile", example(), "-o", (files() / "FIRST.KDF").string()}).status, 0);
    ASSERT_EQ(farlim1({"E:FIRST.KDF", "/l"}).status, 0);
    example_text = show().out;
    ASSERT_NE(example_text.find("F1 = \"ls -l\" CR\n"), std::string::npos) << example_text;
  }

  static std::string example() { return std::string(FARLIM_EXAMPLES_DIR) + "/first.keys"; }
  fs::path files() const { return machine.dir() / "files"; }
  // TMPDIR, with a name that a shell would break apart or expand if it ever parsed it.
  fs::path temporary() const { return machine.dir() / "tmp dir 'q' $HOME"; }

  std::vector<std::string> environment(const std::vector<std::string>& more) const {
    std::vector<std::string> all = {"FARLIM_MACHINE=" + machine.image_path(),
                                    "FARLIM_DRIVE_E=" + files().string(),
                                    "TMPDIR=" + temporary().string(),
                                    "FARLIM1_PROGRAM=" FARLIM1_PATH,
                                    "VISUAL",
                                    "EDITOR"};
    for (const std::string& entry : more) {
      const std::string name = entry.substr(0, entry.find('='));
      std::erase_if(all, [&](const std::string& given) {
        return given.substr(0, given.find('=')) == name;
      });
      all.push_back(entry);
    }
    return all;
  }
  ProgramResult keys(const std::vector<std::string>& arguments,
                     const std::vector<std::string>& more = {}) {
    return testing::run_program(FARLIM_KEYS_PATH, arguments, environment(more), machine.dir());
  }
  ProgramResult show() { return keys({"show"}); }
  ProgramResult edit(const std::vector<std::string>& more) { return keys({"edit"}, more); }
  ProgramResult farlim1(const std::vector<std::string>& arguments, std::string_view input = {}) {
    return testing::run_program(
        FARLIM1_PATH, arguments,
        environment({"FARLIM_SCREEN_DUMP=" + (machine.dir() / "screen").string()}),
        machine.dir(), input);
  }
  // A row of the screen that the last farlim1 run left.
  std::string row(int row) const {
    const std::string dump = testing::RunningProgram::read_file(machine.dir() / "screen");
    std::string text;
    for (int column = 0; column < kScreenColumns; ++column)
      text += dump.at(static_cast<std::size_t>(2 * (row * kScreenColumns + column)));
    return text;
  }

  // A farlim1 at its menu, waiting for a key (one left open in another terminal): it holds the
  // image's lock until it is given "r".
  std::unique_ptr<testing::RunningProgram> farlim1_at_its_menu() {
    auto running = std::make_unique<testing::RunningProgram>(
        FARLIM1_PATH, std::vector<std::string>{}, environment({}), machine.dir());
    MachineImage image = machine.image();
    EXPECT_TRUE(testing::eventually([&] {
      if (!image.try_lock()) return true;
      image.unlock();
      return false;
    }));
    return running;
  }
  static void end_menu(testing::RunningProgram& farlim1) {
    farlim1.write_input("r");
    EXPECT_EQ(farlim1.finish().status, 0);
  }

  // An executable shell script in the test's directory; its path.
  std::string script(const std::string& name, const std::string& body) const {
    const fs::path path = machine.dir() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  std::vector<std::string> left_in_temporary() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temporary()))
      names.push_back(entry.path().filename());
    return names;
  }
  // The definition segment as the image holds it.
  std::vector<std::uint8_t> area() const {
    const std::vector<std::uint8_t> image = machine.image_bytes();
    const std::size_t start = static_cast<std::size_t>(placement::kDefsSegment) * 16;
    return std::vector<std::uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(start),
                                     image.begin() + static_cast<std::ptrdiff_t>(start + 0x10000));
  }

  testing::MachineFixture machine;
  std::string example_text;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
// Whether the text has this whole line.
bool has_line(const std::string& text, const std::string& line) {
  return has("\n" + text, "\n" + line + "\n");
}

TEST_F(FarlimKeysLive, ShowOfTheExampleIsTheDumpOfWhatSaveWrites) {
  const ProgramResult shown = show();
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err, "");
  ASSERT_EQ(farlim1({"E:SAVED.KDF", "/s"}).status, 0);
  EXPECT_EQ(shown.out, keys({"dump", (files() / "saved.kdf").string()}).out);
  EXPECT_EQ(shown.out, keys({"dump", (files() / "FIRST.KDF").string()}).out);
}

// Save compacts what the area holds: a definition that two slots share is written twice, a slot
// whose definition is empty is left out, and one that runs to the area end without its end gets
// one. Show must give exactly what a dump of that file gives.
TEST_F(FarlimKeysLive, ShowOfAnAreaThatSaveCompactsIsTheDumpOfWhatSaveWrites) {
  {
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    const Segment area = block.defs_segment();
    const Offset f1 = image.read_word(area, *slot_of_key(0x3B00));
    Offset f1_end = f1;
    while (image.read_word(area, f1_end) != kDefinitionEnd) f1_end = static_cast<Offset>(f1_end + 2);
    image.write_word(area, *slot_of_key('x'), f1);                    // shares F1's definition
    image.write_word(area, *slot_of_key('y'), f1_end);                // empty
    image.write_word(area, *slot_of_key('z'), static_cast<Offset>(block.area_end() - 2));  // no end
  }
  const ProgramResult shown = show();
  EXPECT_EQ(shown.status, 0) << shown.err;
  ASSERT_EQ(farlim1({"E:SAVED.KDF", "/s"}).status, 0);
  EXPECT_EQ(shown.out, keys({"dump", (files() / "saved.kdf").string()}).out);
  EXPECT_TRUE(has_line(shown.out, "x = \"ls -l\" CR")) << shown.out;
  EXPECT_TRUE(has_line(shown.out, "z = <FEFE>")) << shown.out;
  EXPECT_FALSE(has("\n" + shown.out, "\ny = ")) << shown.out;
}

// A definition whose last word lies right before area_end, with no definition end and no area
// end marker after it (the marker's word overwritten): save takes it as far as area_end and
// ends it once; show gives it once, as the dump of that file.
TEST_F(FarlimKeysLive, ADefinitionRunningToTheAreaEndIsShownOnceWithOneEnd) {
  {
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    const Segment area = block.defs_segment();
    const Offset area_end = block.area_end();
    image.write_word(area, static_cast<Offset>(area_end - 4), us_key_word('q'));
    image.write_word(area, static_cast<Offset>(area_end - 2), us_key_word('r'));
    image.write_word(area, area_end, us_key_word('s'));  // past the area: not read
    image.write_word(area, *slot_of_key('z'), static_cast<Offset>(area_end - 4));
  }
  const ProgramResult shown = show();
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(has_line(shown.out, "z = q r")) << shown.out;
  EXPECT_EQ(shown.out.find("\nz = "), shown.out.rfind("\nz = ")) << shown.out;
  ASSERT_EQ(farlim1({"E:SAVED.KDF", "/s"}).status, 0);
  EXPECT_EQ(shown.out, keys({"dump", (files() / "saved.kdf").string()}).out);
  const ProgramResult checked = keys({"check", (files() / "saved.kdf").string()});
  EXPECT_EQ(checked.status, 0) << checked.err;
}

// Every slot shares one long definition: a file would hold it once for each, far past 64 KB, as
// save refuses too. Show says so; edit never opens a text.
TEST_F(FarlimKeysLive, AnAreaTooLargeForAFileIsNeitherShownNorEdited) {
  {
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    const Offset shared = testing::define(block, 'a', testing::Definition(100, 0x1E61));
    for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2)
      image.write_word(block.defs_segment(), slot, shared);
  }
  const std::vector<std::uint8_t> image = machine.image_bytes();
  const std::string too_large =
      "farlim-keys: the definitions would make a key definition file of 64 KB or more\n";
  const ProgramResult shown = show();
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.err, too_large);
  EXPECT_EQ(shown.out, "");
  const ProgramResult edited =
      edit({"EDITOR=" + script("ed", "touch \"$(dirname \"$0\")/opened\"")});
  EXPECT_EQ(edited.status, 1);
  EXPECT_TRUE(has(edited.err, too_large)) << edited.err;
  EXPECT_FALSE(fs::exists(machine.dir() / "opened"));
  EXPECT_TRUE(left_in_temporary().empty());
  EXPECT_TRUE(machine.image_bytes() == image);
}

// Standard output that takes nothing: the text is not silently lost.
TEST_F(FarlimKeysLive, ShowToAFullDeviceSaysSo) {
  const ProgramResult shown =
      testing::run_program("/bin/sh", {"-c", "exec \"$0\" show > /dev/full", FARLIM_KEYS_PATH},
                           environment({}), machine.dir());
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.err, "farlim-keys: cannot write the text to standard output\n");
}

// No image, or an image whose interrupt 16h names no engine: farlim1's own message, status 2,
// and an edit makes no temporary.
TEST_F(FarlimKeysLive, WithoutTheEngineBothSayWhatFarlim1Says) {
  const fs::path fresh = machine.dir() / "fresh";
  { MachineImage created(fresh.string(), MachineImage::Mode::create_if_absent, false); }
  for (const fs::path& image : {machine.dir() / "none", fresh}) {
    SCOPED_TRACE(image.string());
    const std::string at = "FARLIM_MACHINE=" + image.string();
    const ProgramResult from_farlim1 =
        testing::run_program(FARLIM1_PATH, {"/d"}, {at}, machine.dir());
    ASSERT_TRUE(has(from_farlim1.out, "FARLIM not loaded - execution terminated"));
    const ProgramResult shown = keys({"show"}, {at});
    EXPECT_EQ(shown.status, 2);
    EXPECT_EQ(shown.err, "farlim-keys: FARLIM not loaded - execution terminated\n");
    EXPECT_EQ(shown.out, "");
    const ProgramResult edited = keys({"edit"}, {at, "EDITOR=" + script("ed", kF1Pwd)});
    EXPECT_EQ(edited.status, 2);
    EXPECT_TRUE(has(edited.err, "farlim-keys: FARLIM not loaded - execution terminated\n"));
    EXPECT_TRUE(left_in_temporary().empty());
  }
  EXPECT_FALSE(fs::exists(machine.dir() / "none"));
}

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
  std::string expected = example_text;
  expected.replace(expected.find("F1 = \"ls -l\" CR"), 15, "F1 = \"pwd\" CR");
  EXPECT_EQ(show().out, expected);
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
  const std::string waits = script("waits", std::string("[ \"$1\" = -w ] || exit 1\nshift\n") + kF1Pwd);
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

// An editor that fails, a text left as it was, a text with errors (no terminal to ask on):
// nothing is loaded and nothing of the image changes.
TEST_F(FarlimKeysLive, AnEditThatEndsWithoutAValidChangeChangesNothing) {
  struct Case {
    std::string editor;
    int status;
    std::string said;  // a part of standard error
  };
  const Case cases[] = {
      {"exit 1", 1, "failed: exit status 1"},
      {std::string(kF1Pwd) + "\nexit 3", 1, "failed: exit status 3"},
      {"kill -9 $$", 1, "failed: ended by signal 9"},  // the editor itself killed
      {"rm \"$1\"", 1, "cannot read"},
      {"true", 0, "no changes made"},
      {"echo '# a comment alone' >> \"$1\"", 0, "no changes made"},
      {"echo 'F9 = \"unended' >> \"$1\"", 1, ".keys:6:6: error: unterminated string"},
      {"echo 'F9 = NOKEY' >> \"$1\"", 1, ".keys:6:6: error"},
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
    EXPECT_TRUE(left_in_temporary().empty());
  }
}

// A text that the room test refuses: the control program's refusal, nothing loaded.
TEST_F(FarlimKeysLive, ALoadThatTheRoomTestRefusesChangesNothing) {
  const std::string editor =
      script("ed", kF1Pwd + std::string("\necho \"x = \\\"$(printf '%09000d' 0)\\\"\" >> \"$1\""));
  const std::vector<std::uint8_t> before = area();
  const ProgramResult edited = edit({"EDITOR=" + editor});
  EXPECT_EQ(edited.status, 1);
  EXPECT_TRUE(has(edited.err, "the load was refused: FILE TOO BIG TO LOAD\n")) << edited.err;
  EXPECT_TRUE(area() == before);
  EXPECT_EQ(show().out, example_text);
  EXPECT_TRUE(left_in_temporary().empty());
}

// The editor itself changes the live definitions (another farlim1 while the user edits): the
// edit notices and, with no terminal to ask on, replaces nothing.
TEST_F(FarlimKeysLive, AChangeMadeWhileTheEditorIsOpenIsNotOverwritten) {
  std::ofstream(files() / "other.keys") << "a = b\n";
  ASSERT_EQ(keys({"compile", (files() / "other.keys").string(), "-o",
                  (files() / "OTHER.KDF").string()}).status, 0);
  const std::string others[] = {"/c", "E:OTHER.KDF /l", "/t"};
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
    EXPECT_EQ(after, other == "/c" ? "" : "a = b\n");
    EXPECT_TRUE(left_in_temporary().empty());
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
  const std::vector<std::string> left = left_in_temporary();
  ASSERT_EQ(left.size(), 1u);  // the text; the directory a load reads from is gone
  const fs::path kept = temporary() / left.front();
  EXPECT_TRUE(has(edited.err, "your edit is kept in " + kept.string() + "\n")) << edited.err;
  EXPECT_TRUE(has_line(testing::RunningProgram::read_file(kept), "F1 = \"pwd\" CR"));
  fs::remove(kept);
}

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

// "n", or the end of input (Ctrl-D), at "Edit again?".
TEST_F(FarlimKeysLiveOnATerminal, ATextWithErrorsAndTheAnswerNoChangesNothing) {
  const std::vector<std::uint8_t> image = machine.image_bytes();
  const std::string editor = script("ed", kErrorThenMended);
  for (const std::vector<std::string>& keys :
       {std::vector<std::string>{"n", "Enter"}, std::vector<std::string>{"C-d"}}) {
    SCOPED_TRACE(keys.front());
    fs::remove(machine.dir() / "once");
    auto session = start(editor);
    ASSERT_TRUE(session->wait_for_text("Edit again? [y/n]")) << session->screen();
    // (A dead pane loses its first row: what came before the question is read now.)
    EXPECT_TRUE(has(session->screen(), ".keys:6:6: error: unterminated string\nEdit again?"))
        << session->screen();
    for (const std::string& key : keys) session->press(key);
    EXPECT_TRUE(ended_with(*session, 1)) << session->screen();
    EXPECT_TRUE(has(session->screen(), "the definitions are unchanged")) << session->screen();
    EXPECT_TRUE(machine.image_bytes() == image);
    EXPECT_TRUE(left_in_temporary().empty());
  }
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
    EXPECT_TRUE(left_in_temporary().empty());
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
    const std::vector<std::string> left = left_in_temporary();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(has(session->screen(), "your edit is kept in")) << session->screen();
    EXPECT_TRUE(has_line(testing::RunningProgram::read_file(temporary() / left.front()),
                         "F1 = \"pwd\" CR"));
    fs::remove(temporary() / left.front());
  }
}

}  // namespace
}  // namespace farlim
