#include "resident/key_replacer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/definition_area.h"
#include "engine/engine_block.h"
#include "platform/machine/placement.h"
#include "platform/pc/us_keyboard.h"
#include "platform/terminal/terminfo_keys.h"
#include "tests/support/key_files.h"
#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

using testing::define;
using testing::typed_text;
using testing::Definition;
using testing::MachineFixture;

constexpr KeyWord kF1 = 0x3B00, kEnter = 0x1C0D, kEsc = 0x011B;
const std::string kF1Typed = "\x1bOP";
// Among the reads: the wait for the rest of a key that the last read cut ends with none.
const std::string kNoRest = "";

// A real machine image with the engine loaded and F1 defined as "dir" and Enter, and a
// replacer over it that reads the image as another process has it.
class EngineMachine {
 public:
  EngineMachine() : image_((fixture_.load_engine(), fixture_.image())) {
    Definition dir = typed_text("dir");
    dir.push_back(kEnter);
    define(block(), kF1, dir);
  }

  MachineImage& image() { return image_; }
  EngineBlock block() { return EngineBlock(image_, placement::kEngineSegment); }
  Segment area() { return block().defs_segment(); }
  void set_control_program_in_foreground(bool in_foreground) { foreground_ = in_foreground; }
  int times_asked() const { return asked_; }

  // What COMMAND gets for the reads, one after another, and at the end of input.
  std::string through(const std::vector<std::string>& reads,
                      const TerminalKeys* terminal = nullptr) {
    KeyReplacer replacer(image_, terminal, [this] {
      ++asked_;
      return foreground_;
    });
    std::string out, bells;
    for (const std::string& read : reads) {
      if (read == kNoRest) {
        replacer.rest_not_come(out, bells);
      } else {
        type(replacer, read, out);
      }
    }
    if (replacer.awaiting_rest()) replacer.rest_not_come(out, bells);
    return out;
  }
  std::string through(const std::string& read) { return through(std::vector{read}); }

  static void type(KeyReplacer& replacer, const std::string& read, std::string& out) {
    replacer.typed({reinterpret_cast<const std::uint8_t*>(read.data()), read.size()}, out);
  }

 private:
  MachineFixture fixture_;
  MachineImage image_;
  bool foreground_ = false;
  int asked_ = 0;
};

TEST(KeyReplacer, ADefinedKeyIsReplacedOnlyWhenTheEngineWouldReplaceIt) {
  struct Case {
    const char* name;
    std::function<void(EngineMachine&)> lay;
    std::string typed;
    std::string sent;
  };
  const Offset vector_segment = pc::vector_offset(pc::kKeyboardVector) + 2;
  const std::vector<Case> cases = {
      {"F1 defined", [](EngineMachine&) {}, kF1Typed, "dir\r"},
      {"the engine off",
       [](EngineMachine& m) { m.block().set_byte(engine_field::engine_status, kEngineOff); },
       kF1Typed, kF1Typed},
      {"engine_status 01h, which is on",
       [](EngineMachine& m) { m.block().set_byte(engine_field::engine_status, 0x01); }, kF1Typed,
       "dir\r"},
      {"unloaded: interrupt 16h back at the BIOS",
       [&](EngineMachine& m) { m.image().write_word(0, vector_segment, pc::kBiosKeyboardSegment); },
       kF1Typed, kF1Typed},
      {"no signature where interrupt 16h points",
       [](EngineMachine& m) { m.block().set_byte(engine_field::engine_signature, 0x00); },
       kF1Typed, kF1Typed},
      {"slot 0: F2 has no definition", [](EngineMachine&) {}, "\x1bOQ", "\x1bOQ"},
      {"an empty definition", [](EngineMachine& m) { define(m.block(), kF1, {}); }, kF1Typed,
       kF1Typed},
      {"a control program in the foreground",
       [](EngineMachine& m) { m.set_control_program_in_foreground(true); }, kF1Typed, kF1Typed},
      {"a definition without its end stops at the segment's end",
       [](EngineMachine& m) {
         m.image().write_word(m.area(), testing::slot(kF1), 0xFFFC);
         m.image().write_word(m.area(), 0xFFFC, us_key_word('x'));
         m.image().write_word(m.area(), 0xFFFE, us_key_word('y'));
       },
       kF1Typed, "xy"},
      {"a definition at FFFFh has no whole word in the segment",
       [](EngineMachine& m) { m.image().write_word(m.area(), testing::slot(kF1), 0xFFFF); },
       kF1Typed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine machine;
    c.lay(machine);
    EXPECT_EQ(machine.through(c.typed), c.sent);
  }
}

// Dropped bytes (UTF-8 without a code page 437 code, mouse and focus reports) and keys without a
// definition reach COMMAND as typed, in order around a replaced key.
TEST(KeyReplacer, EveryByteThatIsNotReplacedPassesAsTyped) {
  EngineMachine machine;
  const std::string around = "a\xe2\x82\xac\x1b[<0;12;7M\x1b[I\x1b[1;5D\xc3\xa9\x01\x7f";
  EXPECT_EQ(machine.through(around + kF1Typed + around), around + "dir\r" + around);
  EXPECT_EQ(machine.through("\x80\xff\xc3"), "\x80\xff\xc3");
}

TEST(KeyReplacer, PastedTextIsNeverReplaced) {
  EngineMachine machine;
  const std::string paste = "\x1b[200~x" + kF1Typed + "y\x1b[201~";
  EXPECT_EQ(machine.through(paste + kF1Typed), paste + "dir\r");
  // A paste that comes in several reads.
  EXPECT_EQ(machine.through({"\x1b[200~" + kF1Typed, kF1Typed, "\x1b[201~", kF1Typed}),
            "\x1b[200~" + kF1Typed + kF1Typed + "\x1b[201~" + "dir\r");
}

// A read may end inside a paste mark: a terminal's paste comes in reads of the size of the
// terminal's buffer, wherever they fall. The mark still counts when its rest opens the next read,
// as it does for COMMAND, which got its first part as typed.
TEST(KeyReplacer, APasteMarkCutBetweenReadsStillCounts) {
  const std::string start = "\x1b[200~", end = "\x1b[201~";
  struct Case {
    std::string what;
    std::vector<std::string> reads;
    std::string sent;
  };
  std::vector<Case> cases;
  for (std::size_t cut = 1; cut < end.size(); ++cut) {
    const std::string at = " after " + std::to_string(cut) + " bytes";
    cases.push_back({"the end mark cut" + at,
                     {start + kF1Typed + end.substr(0, cut), end.substr(cut) + kF1Typed},
                     start + kF1Typed + end + "dir\r"});
    cases.push_back({"the start mark cut" + at,
                     {"a" + start.substr(0, cut), start.substr(cut) + kF1Typed + end + kF1Typed},
                     "a" + start + kF1Typed + end + "dir\r"});
  }
  cases.push_back({"the end mark in three reads",
                   {start + kF1Typed + "\x1b[2", "0", "1~" + kF1Typed},
                   start + kF1Typed + end + "dir\r"});
  // What follows the first part is no mark: the keys after it are replaced as ever.
  cases.push_back({"a first part with no rest", {"\x1b[20", "x" + kF1Typed}, "\x1b[20xdir\r"});
  cases.push_back({"a first part at the end of the input", {"\x1b[20"}, "\x1b[20"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineMachine machine;
    EXPECT_EQ(machine.through(c.reads), c.sent);
  }
  // An Esc key that was replaced began no mark: COMMAND never saw one.
  EngineMachine machine;
  define(machine.block(), kEsc, typed_text("q"));
  EXPECT_EQ(machine.through({"\x1b", "[200~" + kF1Typed}), "q[200~dir\r");
}

// Another process's clear, load or switch counts at the next key.
TEST(KeyReplacer, TheAreaIsReadAtEveryKey) {
  EngineMachine machine;
  KeyReplacer replacer(machine.image(), nullptr, [] { return false; });
  std::string out;
  EngineMachine::type(replacer, kF1Typed, out);
  EngineBlock block = machine.block();
  block.set_word(engine_field::free_words, block.default_free_words());
  clear_definitions(block);
  EngineMachine::type(replacer, kF1Typed, out);
  define(machine.block(), kF1, typed_text("ls"));
  EngineMachine::type(replacer, kF1Typed, out);
  machine.block().set_byte(engine_field::engine_status, kEngineOff);
  EngineMachine::type(replacer, kF1Typed, out);
  EXPECT_EQ(out, "dir\r" + kF1Typed + "ls" + kF1Typed);
}

// The definition's key words go out as the session's terminal sends them, and are not looked
// up again: F1 defined as F1 types F1 once.
TEST(KeyReplacer, DefinitionsAreSentAsTheTerminalSendsTheirKeys) {
  EngineMachine machine;
  define(machine.block(), kF1, {kF1, 0x3C00, 0x7300, 0x2D00, 0x0082, 0x1C0D, 0x0000});
  EXPECT_EQ(machine.through(kF1Typed), "\x1bOP\x1bOQ\x1b[1;5D\x1bx\xc3\xa9\r\x03");
  const std::optional<TerminalKeys> linux_console = terminfo_keys("linux");
  ASSERT_TRUE(linux_console) << "no terminfo entry for linux: run scripts/setup.sh";
  // The console's own F1 is replaced too; its F1 and F2 are sent as it sends them.
  EXPECT_EQ(machine.through({"\x1b[[A"}, &*linux_console),
            "\x1b[[A\x1b[[B\x1b[1;5D\x1bx\xc3\xa9\r\x03");
}

// An ESC with nothing after it in the same read is the Esc key, with no waiting for more.
TEST(KeyReplacer, ALoneEscInARead) {
  EngineMachine machine;
  define(machine.block(), kEsc, typed_text("q"));
  EXPECT_EQ(machine.through(std::vector<std::string>{"\x1b"}), "q");
  EXPECT_EQ(machine.through(std::vector<std::string>{"\x1b", "x"}), "qx");
  EXPECT_EQ(machine.through(std::vector<std::string>{"\x1b" "OP"}), "dir\r");
}

// The session's foreground program is asked at most once per read, and only in a read with a
// key that would be replaced: the keys of one read came at one moment.
TEST(KeyReplacer, TheForegroundIsAskedOnceForAReadWithAKeyThatWouldBeReplaced) {
  EngineMachine machine;
  machine.through("abc\x1bOQ\r");
  EXPECT_EQ(machine.times_asked(), 0);
  machine.through("a" + kF1Typed + "b" + kF1Typed);
  EXPECT_EQ(machine.times_asked(), 1);
  machine.through({kF1Typed, "x", kF1Typed});
  EXPECT_EQ(machine.times_asked(), 3);
}

// Reads, and what COMMAND gets for them, on the fixture's machine with more keys defined.
struct ReadsCase {
  const char* what;
  std::vector<std::string> reads;
  std::string sent;
};

void expect_reads(const std::vector<ReadsCase>& cases,
                  const std::vector<std::pair<KeyWord, std::string>>& defined,
                  const TerminalKeys* terminal = nullptr) {
  for (const ReadsCase& c : cases) {
    SCOPED_TRACE(c.what);
    EngineMachine machine;
    for (const auto& [key, text] : defined) define(machine.block(), key, typed_text(text));
    EXPECT_EQ(machine.through(c.reads, terminal), c.sent);
  }
}

constexpr KeyWord kAltO = 0x1800, kAltP = 0x1900;
const std::string kStart = "\x1b[200~", kEnd = "\x1b[201~";

// What a terminal answers to a program's queries (vim's, tmux's at their start) comes back on
// the keyboard side, and is no typing.
TEST(KeyReplacer, ATerminalsRepliesPassUntouched) {
  expect_reads(
      {
          {"DECRQSS's answer", {"\x1bP1$r0m\x1b\\"}, "\x1bP1$r0m\x1b\\"},
          {"an OSC colour, ended by BEL; what follows is typing",
           {"\x1b]11;rgb:bbbb/bbbb/bbbb\x07" "b"}, "\x1b]11;rgb:bbbb/bbbb/bbbb\x07X"},
          {"XTVERSION's, then F1", {"\x1bP>|XTerm(367)\x1b\\" + kF1Typed},
           "\x1bP>|XTerm(367)\x1b\\dir\r"},
          {"APC, PM and SOS strings", {"\x1b_b\x1b\\\x1b^b\x07\x1bXb\x07"},
           "\x1b_b\x1b\\\x1b^b\x07\x1bXb\x07"},
          {"one in three reads, its ESC \\ cut", {"\x1b]10;rgb:b", "bbb/bbbb/bb\x1b", "\\b"},
           "\x1b]10;rgb:bbbb/bbbb/bb\x1b\\X"},
          {"ESC P alone in a read is Alt-P; the next read is typing", {"\x1bP", "b"}, "pX"},
          {"ESC P before another ESC is Alt-P", {"\x1bP" + kF1Typed}, "pdir\r"},
          {"an ESC that begins no ESC \\ ends the reply", {"\x1bPbb" + kF1Typed + "b"},
           "\x1bPbbdir\rX"},
      },
      {{kAltP, "p"}, {us_key_word('b'), "X"}});
}

// A read may end inside a key's sequence (a slow line, a busy terminal): the key waits for its
// rest in the next read. When no rest comes in time, its bytes pass as typed.
TEST(KeyReplacer, AKeyCutByAReadWaitsForItsRest) {
  expect_reads(
      {
          {"ESC O, then P: F1, never Alt-O and P", {"\x1bO", "P"}, "dir\r"},
          {"ESC [ 1, then 1 ~", {"\x1b[1", "1~"}, "dir\r"},
          {"F1 in three reads", {"\x1b[", "1", "1~"}, "dir\r"},
          {"ESC O with no rest in time: as typed", {"\x1bO", kNoRest, "P"}, "\x1bOP"},
          {"ESC [ 1 ; with no rest in time: as typed", {"\x1b[1;", kNoRest}, "\x1b[1;"},
          {"ESC O at the end of input", {"\x1bO"}, "\x1bO"},
          {"a lone ESC is the Esc key at once", {"\x1b", "OP"}, "eOP"},
          {"a sequence too long to be a key, cut", {"\x1b[" + std::string(20, '1'), "1~1"},
           "\x1b[" + std::string(21, '1') + "~one"},
      },
      {{kAltO, "o"}, {kEsc, "e"}, {us_key_word('1'), "one"}});
}

// A paste mark cut by a read, with a defined key among its bytes: the mark stays whole, and the
// paste after it is not replaced.
TEST(KeyReplacer, APasteMarkCutWithADefinedKeyInIt) {
  expect_reads(
      {
          {"the start mark cut", {"\x1b[2", "00~" + kF1Typed + kEnd + kF1Typed},
           kStart + kF1Typed + kEnd + "dir\r"},
          {"the end mark cut", {kStart + kF1Typed + "\x1b[2", "01~" + kF1Typed},
           kStart + kF1Typed + kEnd + "dir\r"},
          {"the start mark's rest later than the wait",
           {"\x1b[2", kNoRest, "00~" + kF1Typed + kEnd + kF1Typed},
           kStart + kF1Typed + kEnd + "dir\r"},
          {"no mark after all", {"\x1b[2", "x2"}, "\x1b[2xtwo"},
      },
      {{us_key_word('2'), "two"}});
}

// ex155's Shift-Tab is ESC [: learned, it would take the front of every CSI sequence.
TEST(KeyReplacer, AnEntrysCutSequenceDoesNotHideThePasteMarks) {
  const std::optional<TerminalKeys> ex155 = terminfo_keys("ex155");
  ASSERT_TRUE(ex155) << "no terminfo entry for ex155: run scripts/setup.sh";
  EngineMachine machine;
  const std::string paste = kStart + kF1Typed + kEnd;
  EXPECT_EQ(machine.through({paste + kF1Typed}, &*ex155), paste + "dir\r");
}

// F12 as the session's terminal sends it: its entry's kf12, else ESC [ 24 ~; a key of the entry
// that has the same bytes is that key (pcvt25's F7 is ESC [ 24 ~).
TEST(KeyReplacer, TheRecordKeyIsF12AsTheTerminalSendsIt) {
  const struct {
    const char* term;
    std::string typed;
    std::string sent;
    std::string bells;
  } cases[] = {
      {"", "\x1b[24~", "", "\a"},
      {"xterm-256color", "\x1b[24~", "", "\a"},
      {"ncsa", "\x1b[31~", "", "\a"},
      {"ncsa", "\x1b[24~", "seven", ""},
      {"pcvt25", "\x1b[24~", "seven", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.term) + " " + ::testing::PrintToString(c.typed));
    const std::optional<TerminalKeys> entry = terminfo_keys(c.term);
    ASSERT_EQ(entry.has_value(), *c.term != '\0') << "run scripts/setup.sh";
    const TerminalKeys* terminal = entry ? &*entry : nullptr;
    EngineMachine machine;
    define(machine.block(), 0x4100, typed_text("seven"));  // F7
    KeyReplacer replacer(machine.image(), terminal, [] { return false; });
    KeyRecorder recorder(machine.image(), RecordKey::f12().on_terminal(terminal),
                         [](const std::function<void()>& store) {
                           store();
                           return true;
                         });
    replacer.record_with(recorder);
    std::string sent, bells;
    replacer.typed({reinterpret_cast<const std::uint8_t*>(c.typed.data()), c.typed.size()}, sent,
                   bells);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(bells, c.bells);
  }
}

// A front end that serves the whole keyboard (farlim x11, farlim evdev) replaced the keys that
// reach the session already: it replaces and records nothing then, asking once per read.
TEST(KeyReplacer, OnAServedImageNothingIsReplacedOrRecorded) {
  EngineMachine machine;
  KeyReplacer replacer(machine.image(), nullptr, [] { return false; });
  KeyRecorder recorder(machine.image(), RecordKey::f12(), [](const std::function<void()>& store) {
    store();
    return true;
  });
  replacer.record_with(recorder);
  bool served = true;
  int asked = 0;
  replacer.stand_aside_when([&] {
    ++asked;
    return served;
  });
  const std::string f12 = "\x1b[24~", f5 = "\x1b[15~";
  const std::string recording = kF1Typed + f12 + f5 + "ls" + f12 + f5;
  std::string sent, bells;
  EngineMachine::type(replacer, recording, sent);
  EXPECT_EQ(sent, recording);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(testing::definition_of(machine.block(), 0x3F00), testing::Definition{});
  served = false;
  sent.clear();
  EngineMachine::type(replacer, kF1Typed, sent);
  EXPECT_EQ(sent, "dir\r");
  EXPECT_EQ(asked, 2);
}

// One read can hold thousands of defined keys: it is made into no more than the room the
// command's queue has (and one definition), the rest kept until there is more room.
TEST(KeyReplacer, AReadBeyondTheRoomGoesOnAsRoomComes) {
  EngineMachine machine;
  define(machine.block(), kF1, typed_text(std::string(1000, 'x')));
  int asked = 0;
  KeyReplacer counting(machine.image(), nullptr, [&asked] {
    ++asked;
    return false;
  });
  std::string read;
  for (int key = 0; key < 10; ++key) read += kF1Typed;
  read += "\x1b[2";  // and a paste mark cut at the read's end
  std::string sent, bells, all;
  counting.typed({reinterpret_cast<const std::uint8_t*>(read.data()), read.size()}, sent, bells,
                 2500);
  EXPECT_EQ(sent.size(), 3000u);
  all += sent;
  while (counting.has_unsent()) {
    EXPECT_FALSE(sent.empty()) << "no progress";
    sent.clear();
    counting.go_on(sent, bells, 2500);
    EXPECT_LE(sent.size(), 3000u);
    all += sent;
  }
  EXPECT_EQ(all, std::string(10000, 'x'));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(counting.awaiting_rest());
  sent.clear();
  EngineMachine::type(counting, "00~" + kF1Typed + kEnd + kF1Typed, sent);
  EXPECT_EQ(sent, kStart + kF1Typed + kEnd + std::string(1000, 'x'));
}

}  // namespace
}  // namespace farlim
