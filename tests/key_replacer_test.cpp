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

  // What COMMAND gets for the reads, one after another.
  std::string through(const std::vector<std::string>& reads,
                      const TerminalKeys* terminal = nullptr) {
    KeyReplacer replacer(image_, terminal, [this] {
      ++asked_;
      return foreground_;
    });
    std::string out;
    for (const std::string& read : reads) type(replacer, read, out);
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

// Finding the session's foreground program costs a look at the processes: it is asked only for
// a key that would be replaced.
TEST(KeyReplacer, TheForegroundIsAskedOnlyForAKeyThatWouldBeReplaced) {
  EngineMachine machine;
  machine.through("abc\x1bOQ\r");
  EXPECT_EQ(machine.times_asked(), 0);
  machine.through("a" + kF1Typed + "b" + kF1Typed);
  EXPECT_EQ(machine.times_asked(), 2);
}

}  // namespace
}  // namespace farlim
