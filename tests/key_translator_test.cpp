#include "resident/key_translator.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/definition_area.h"
#include "engine/engine_block.h"
#include "platform/machine/placement.h"
#include "platform/pc/pc_memory.h"
#include "tests/support/key_files.h"
#include "tests/support/key_script.h"
#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

using testing::Definition;
using testing::define;
using testing::definition_of;
using testing::typed_text;

constexpr KeyWord kF1 = 0x3B00, kF2 = 0x3C00, kF5 = 0x3F00, kCtrlF1 = 0x5E00, kUp = 0x4800,
                  kCapitalA = 0x1E41, kEnter = 0x1C0D;

// A real machine image with the engine loaded and F1 defined as "dir" and Enter, Ctrl-F1 as
// "abc", Up as "k", the character A as "Z" and F2 as an empty definition; a translator and a
// recorder (F12) over it, reading and writing the image as another process has it.
class EventMachine {
 public:
  EventMachine()
      : image_((fixture_.load_engine(), fixture_.image())),
        recorder_(image_, RecordKey::f12(),
                  [this](const std::function<void()>& store) {
                    if (farlim1_) return false;
                    store();
                    return true;
                  }),
        translator_(image_, [this] { return farlim1_; }, &recorder_) {
    Definition dir = typed_text("dir");
    dir.push_back(kEnter);
    define(block(), kF1, dir);
    define(block(), kCtrlF1, typed_text("abc"));
    define(block(), kUp, typed_text("k"));
    define(block(), kCapitalA, typed_text("Z"));
    define(block(), kF2, {});
  }

  EngineBlock block() { return EngineBlock(image_, placement::kEngineSegment); }
  MachineImage& image() { return image_; }
  KeyTranslator& translator() { return translator_; }

  // The script's events through the translator: what passes as its token, what is typed as =
  // and its words, each bell as !; what is swallowed leaves nothing.
  std::string run(std::string_view script) {
    std::vector<std::string> out;
    for (testing::ScriptStep& step : testing::parse_script(script)) {
      if (!step.event) {
        change(step.change);
        continue;
      }
      tracker_.follow(step.event->key, step.event->action);
      step.event->word = bios_key_word(step.event->key, tracker_.state());
      const Translation translation = translator_.translate(*step.event);
      if (translation.kind == Translation::Kind::pass) out.push_back(testing::event_token(*step.event));
      if (translation.kind == Translation::Kind::type)
        out.push_back("=" + testing::words_text(translation.words));
      if (translation.bells > 0) out.push_back(std::string(translation.bells, '!'));
    }
    return testing::joined(out);
  }

 private:
  void change(const std::string& what) {
    const Segment area = block().defs_segment();
    if (what == "off") {
      block().set_byte(engine_field::engine_status, kEngineOff);
    } else if (what == "unloaded") {
      image_.write_word(0, pc::vector_offset(pc::kKeyboardVector) + 2, pc::kBiosKeyboardSegment);
    } else if (what == "farlim1") {
      farlim1_ = true;
    } else if (what == "farlim1-ended") {
      farlim1_ = false;
    } else if (what == "F1-undefined") {
      image_.write_word(area, testing::slot(kF1), 0);
    } else if (what == "F3-defined") {
      define(block(), 0x3D00, typed_text("q"));
    } else if (what == "F1-runs-off-the-segment") {
      image_.write_word(area, testing::slot(kF1), 0xFFFC);
      image_.write_word(area, 0xFFFC, us_key_word('x'));
      image_.write_word(area, 0xFFFE, us_key_word('y'));
    } else if (what == "F1-at-FFFFh") {
      image_.write_word(area, testing::slot(kF1), 0xFFFF);
    } else {
      ADD_FAILURE() << "no change is named " << what;
    }
  }

  testing::MachineFixture fixture_;
  MachineImage image_;
  bool farlim1_ = false;
  KeyRecorder recorder_;
  KeyTranslator translator_;
  ShiftTracker tracker_;
};

struct ScriptCase {
  const char* what;
  const char* script;
  const char* out;
};

TEST(KeyTranslator, EachEventFollowsTheRuleReadAtThatMoment) {
  const ScriptCase cases[] = {
      {"a defined key types its definition; its release is swallowed", "F1", "=dir<1C0D>"},
      {"a key without a definition passes", "F3", "F3"},
      {"an empty definition is none", "F2", "F2"},
      {"the engine off", "@off F1", "F1"},
      {"the engine unloaded: interrupt 16h back at the BIOS", "@unloaded F1", "F1"},
      {"a control program running", "@farlim1 F1 @farlim1-ended F1", "F1 =dir<1C0D>"},
      {"held Ctrl: Ctrl-F1's definition", "ctrl+ F1 ctrl-", "ctrl+ =abc ctrl-"},
      {"the right Ctrl as well", "rctrl+ F1 rctrl-", "rctrl+ =abc rctrl-"},
      {"Shift-F1 has no definition", "shift+ F1 shift-", "shift+ F1 shift-"},
      {"Alt over Ctrl: Alt-F1, which has none", "ctrl+ alt+ F1 alt- ctrl-",
       "ctrl+ alt+ F1 alt- ctrl-"},
      {"a grey key as its keypad twin", "up kp8", "=k =k"},
      {"Num Lock makes keypad 8 the digit 8", "num kp8", "num kp8"},
      {"Num Lock and Shift make it Up again", "num shift+ kp8 shift-", "num shift+ =k shift-"},
      {"Caps Lock: the a key gives A", "caps a caps a", "caps =Z caps a"},
      {"Shift with Caps Lock gives a", "caps shift+ a shift-", "caps shift+ a shift-"},
      {"each repeat is replaced again", "F1+ F1* F1* F1-", "=dir<1C0D> =dir<1C0D> =dir<1C0D>"},
      {"a repeat takes the shift keys held at it", "F1+ ctrl+ F1* ctrl- F1-",
       "=dir<1C0D> ctrl+ =abc ctrl-"},
      {"a key that passed repeats as it passed", "F3+ F3* F3-", "F3+ F3* F3-"},
      {"a press that passed keeps passing after a definition comes",
       "F3+ @F3-defined F3* F3- F3", "F3+ F3* F3- =q"},
      {"a repeat and a release of a key never pressed pass", "F1* F1-", "F1* F1-"},
      {"the release of a taken key is swallowed after the engine went off", "F1+ @off F1-",
       "=dir<1C0D>"},
      {"a repeat no longer replaced is swallowed: its press never went out",
       "F1+ @F1-undefined F1* F1-", "=dir<1C0D>"},
      {"a damaged definition stops at the segment's end", "@F1-runs-off-the-segment F1", "=xy"},
      {"a definition at FFFFh has no word in the segment", "@F1-at-FFFFh F1", "="},
      {"shift and lock keys pass", "shift ctrl alt ralt caps num meta", "shift ctrl alt ralt caps num meta"},
      {"a key the PC lacks passes", "#183", "#183"},
      {"a key number past every table passes", "#900", "#900"},
      {"F11 has no slot: passes", "F11", "F11"},
      {"the record key: one bell, then the key to define: one bell", "F12 F5", "! !"},
      {"the record key again cancels, silently", "F12 F12 F5", "! F5"},
      {"what is typed goes out while recording; the record key stores: two bells",
       "F12 F5 a b F1 F12", "! ! a b =dir<1C0D> !!"},
      {"the key to define is a key with a slot: F11 passes", "F12 F11 F5", "! F11 !"},
      {"a repeat of the record key is swallowed", "F12+ F12* F12- F5", "! !"},
      {"Shift-F12 is no record key", "shift+ F12 shift-", "shift+ F12 shift-"},
      {"the store refused while a farlim1 runs: three bells", "F12 F5 a @farlim1 F12",
       "! ! a !!!"},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.what);
    EventMachine machine;
    EXPECT_EQ(machine.run(c.script), c.out);
  }
}

TEST(KeyTranslator, ARecordingBecomesTheKeysDefinition) {
  struct Case {
    const char* what;
    const char* script;
    Definition f5;
  };
  Definition dir = typed_text("dir");
  dir.push_back(kEnter);
  Definition recorded = typed_text("aB");
  recorded.insert(recorded.end(), dir.begin(), dir.end());
  const Case cases[] = {
      {"typed keys and a replaced key's words", "F12 F5 a shift+ b shift- F1 F12", recorded},
      {"a repeat that passed is recorded too", "F12 F5 d+ d* d- F12", typed_text("dd")},
      {"a recording refused while a farlim1 runs stores nothing", "F12 F5 a @farlim1 F12", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventMachine machine;
    machine.run(c.script);
    EXPECT_EQ(definition_of(machine.block(), kF5), c.f5);
  }
  EventMachine machine;
  machine.run("F12 F1 F12");
  EXPECT_EQ(definition_of(machine.block(), kF1), Definition{});
}

// The words whose presses a front end that grabs keys must take now: those with a definition
// that is not empty (whatever a control program does meanwhile), and the record key's.
TEST(KeyTranslator, TakesTheDefinedWordsAndTheRecordKey) {
  struct Case {
    const char* what;
    const char* script;  // run first
    KeyWord word;
    bool taken;
  };
  const Case cases[] = {
      {"F1", "", kF1, true},
      {"Ctrl-F1", "", kCtrlF1, true},
      {"Up", "", kUp, true},
      {"the character A", "", kCapitalA, true},
      {"the character a, undefined", "", 0x1E61, false},
      {"Shift-F1, undefined", "", 0x5400, false},
      {"F2, defined empty", "", kF2, false},
      {"the record key", "", 0x8600, true},
      {"F1 while a farlim1 runs", "@farlim1", kF1, true},
      {"F1 with the engine off", "@off", kF1, false},
      {"the record key with the engine off", "@off", 0x8600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventMachine machine;
    machine.run(c.script);
    EXPECT_EQ(machine.translator().takes(c.word), c.taken);
  }

  EventMachine machine;
  EXPECT_FALSE(machine.translator().recording_awaits_key());
  machine.run("F12");
  EXPECT_TRUE(machine.translator().recording_awaits_key());
  machine.run("F5");
  EXPECT_FALSE(machine.translator().recording_awaits_key());
}

TEST(ShiftTracker, FollowsShiftKeysAsHeldAndLocksAsSwitched) {
  struct Case {
    const char* script;
    ShiftState state;
  };
  const Case cases[] = {
      {"", {}},
      {"shift+", {.shift = true}},
      {"rshift+ shift+ shift-", {.shift = true}},
      {"rctrl+ ralt+", {.ctrl = true, .alt = true}},
      {"ctrl+ ctrl* ctrl-", {}},
      {"caps", {.caps_lock = true}},
      {"caps+ caps* caps* caps-", {.caps_lock = true}},
      {"caps caps num", {.num_lock = true}},
      {"alt- shift-", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ShiftTracker tracker;
    for (const testing::ScriptStep& step : testing::parse_script(c.script))
      tracker.follow(step.event->key, step.event->action);
    EXPECT_EQ(tracker.state(), c.state);
  }
}

}  // namespace
}  // namespace farlim
