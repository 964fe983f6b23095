// `farlim evdev` as interception-tools run it: record streams through the built program, read
// back as a display server with the US layout reads them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/definition_area.h"
#include "engine/engine_block.h"
#include "platform/machine/engine_lock.h"
#include "platform/machine/machine_image.h"
#include "tests/support/farlim_evdev_fixture.h"

namespace farlim {
namespace {

using testing::Definition;
using testing::define;
using testing::keyboard_records;
using testing::key_report;
using testing::ProgramResult;
using testing::read_as_us_keyboard;
using testing::records_of;
using testing::RunningProgram;
using testing::typed_text;
using testing::with_enter;
constexpr KeyWord kF1 = testing::kEvdevF1, kF5 = testing::kEvdevF5;

using FarlimEvdev = testing::FarlimEvdevFixture;

const KeyCode key_x = *testing::key_named("x"), key_y = *testing::key_named("y");

TEST_F(FarlimEvdev, AKeyIsReplacedExactlyWhenTheRuleSays) {
  struct Case {
    const char* what;
    std::string input;
    const char* text;  // what the US reader reads; null: the output is the input, unchanged
    std::function<void(EngineBlock&)> lay = [](EngineBlock&) {};
    const char* faults = "";  // what the US reader finds wrong
  };
  const Case cases[] = {
      {"a defined press types its definition", keyboard_records("F1"), "dir\n"},
      {"keys without a definition pass unchanged", keyboard_records("F2 shift+ b shift- space tab"),
       nullptr},
      {"an empty definition is none", keyboard_records("F1"), nullptr,
       [](EngineBlock& block) { define(block, kF1, {}); }},
      {"the engine off: everything passes", keyboard_records("F1"), nullptr,
       [](EngineBlock& block) { block.set_byte(engine_field::engine_status, kEngineOff); }},
      {"a held Ctrl is lifted for the definition and pressed again",
       keyboard_records("ctrl+ F1 ctrl-"), "abc"},
      {"so is a held Alt", keyboard_records("ralt+ d ralt-"), "Dear"},
      {"each repeat is typed again", keyboard_records("F1+ F1* F1* F1-"), "dir\ndir\ndir\n"},
      {"a shift key held long enough to repeat is still held",
       keyboard_records("shift+ shift* a shift-"), "Zz"},
      {"Caps Lock: Shift where a letter needs it", keyboard_records("caps a"), "Zz"},
      {"Shift and Caps Lock give a, which has no definition",
       keyboard_records("caps shift+ a shift-"), nullptr},
      {"characters without a US key are left out", keyboard_records("F3"), "a"},
      {"1Fh is a control character, typed as the key that gives it", keyboard_records("F5"), "<^->",
       [](EngineBlock& block) { define(block, kF5, {0x001F}); }},
      {"keys around a replaced one pass in order", keyboard_records("x F1 y"), "xdir\ny"},
      {"a repeat and a release of a key never pressed pass", keyboard_records("F1* F1-"), nullptr},
      {"the left Windows key held: the desktop's own combination passes",
       key_report(key_code::left_meta, 1) + keyboard_records("F1") +
           key_report(key_code::left_meta, 0),
       nullptr},
      {"so does one with the right Windows key, also once the left one is let go of",
       key_report(key_code::left_meta, 1) + key_report(key_code::right_meta, 1) +
           key_report(key_code::left_meta, 0) + keyboard_records("F1") +
           key_report(key_code::right_meta, 0),
       nullptr},
      // The user's own release of d comes after d was let go of for the typing: it passes.
      {"a key the user holds down is released before a definition types it",
       keyboard_records("d+ F1 d-"), "ddir\n", [](EngineBlock&) {}, "d released, not down; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lay_machine();
    {
      MachineImage image = fixture_.image();
      EngineBlock block = fixture_.block(image);
      c.lay(block);
    }
    const ProgramResult result = filter(c.input);
    EXPECT_EQ(result.status, 0) << result.err;
    if (!c.text) {
      EXPECT_EQ(result.out, c.input);
      continue;
    }
    const testing::UsReading reading = read_as_us_keyboard(records_of(result.out));
    EXPECT_EQ(reading.text, c.text);
    EXPECT_EQ(reading.faults, c.faults);
  }
}

// The trigger's press, release and MSC_SCAN are taken out; the definition's keys carry the
// trigger's time, each press and release in a report of its own; the shift keys the user holds
// are lifted before and pressed again after.
TEST_F(FarlimEvdev, TheDefinitionGoesOutAsReportsStampedWithTheTriggersTime) {
  const std::string input = keyboard_records("ctrl+ F1+", 1000);
  const ProgramResult result = filter(input);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<InputRecord> in = records_of(input), out = records_of(result.out);
  // Ctrl's report passes; F1's press report is taken, but for its SYN_REPORT.
  ASSERT_GE(out.size(), 3u);
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + 3, out.begin()));
  const InputRecord& trigger = in[4];
  std::string keys;
  for (std::size_t i = 3; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].seconds, trigger.seconds);
    EXPECT_EQ(out[i].microseconds, trigger.microseconds);
    EXPECT_NE(out[i].type, evdev::kMiscellaneous);
    if (out[i].type == evdev::kKey) {
      keys += testing::name_of(out[i].code) + (out[i].value ? "+ " : "- ");
      ASSERT_LT(i + 1, out.size());
      EXPECT_EQ(out[i + 1].type, evdev::kSynchronize);
    }
  }
  // Then the end of input lets go of Ctrl, which is still down, at the time of the last record.
  EXPECT_EQ(keys, "ctrl- a+ a- b+ b- c+ c- ctrl+ ctrl- ");
}

// Whatever takes a key (a definition, the release after it, the record key and the key it
// defines) takes its MSC_SCAN too: the scan code never goes out with the record after it. Every
// other key's scan code passes.
TEST_F(FarlimEvdev, ATakenKeysScanCodeGoesWithIt) {
  const std::string input = keyboard_records("F1+ F1* F1- x F12 F5 y F12");
  const ProgramResult result = filter(input);
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::int32_t> scans;
  for (const InputRecord& record : records_of(result.out))
    if (record.type == evdev::kMiscellaneous && record.code == evdev::kScanCode)
      scans.push_back(record.value);
  const std::vector<std::int32_t> passed = {testing::scan_code_of(key_x),
                                            testing::scan_code_of(key_x),
                                            testing::scan_code_of(key_y),
                                            testing::scan_code_of(key_y)};
  EXPECT_EQ(scans, passed);
  EXPECT_EQ(read_as_us_keyboard(records_of(result.out)).text, "dir\ndir\nxy");
}

// A keyboard may put two keys in one report: the first passes, and its report is ended before
// the second's definition is typed, so that no typed key shares it.
TEST_F(FarlimEvdev, AReportLeftOpenIsEndedBeforeATyping) {
  const auto record = [](std::uint16_t type, std::uint16_t code, std::int32_t value) {
    return testing::record_bytes({7, 0, type, code, value});
  };
  const std::string input =
      record(evdev::kMiscellaneous, evdev::kScanCode, testing::scan_code_of(key_x)) +
      record(evdev::kKey, key_x, 1) +
      record(evdev::kMiscellaneous, evdev::kScanCode, testing::scan_code_of(key_code::f1)) +
      record(evdev::kKey, key_code::f1, 1) + record(evdev::kSynchronize, evdev::kReport, 0);
  const ProgramResult result = filter(input);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<InputRecord> out = records_of(result.out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[1], (InputRecord{7, 0, evdev::kKey, key_x, 1}));
  EXPECT_EQ(out[2], (InputRecord{7, 0, evdev::kSynchronize, evdev::kReport, 0}));
  const testing::UsReading reading = read_as_us_keyboard(out);
  EXPECT_EQ(reading.text, "xdir\n");
  EXPECT_EQ(reading.faults, "");
}

// A key delay spaces the keys; what goes out stays the same, in the same order.
TEST_F(FarlimEvdev, AKeyDelayKeepsWhatIsTyped) {
  const std::string input = keyboard_records("ctrl+ F1 ctrl- F1");
  const ProgramResult fast = filter(input);
  const ProgramResult spaced = filter(input, {"--key-delay-us=2000"});
  ASSERT_EQ(spaced.status, 0) << spaced.err;
  EXPECT_EQ(spaced.out, fast.out);
  EXPECT_EQ(read_as_us_keyboard(records_of(spaced.out)).text, "abcdir\n");
  for (const char* wrong : {"--key-delay-us=", "--key-delay-us=-1", "--key-delay-us=1000001",
                            "--key-delay-us=5ms", "--delay=5", "--user="}) {
    SCOPED_TRACE(wrong);
    const ProgramResult refused = filter(input, {wrong});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
  }
}

// The delay is in microseconds: "dir" and Enter wait three delays of a fifth of a second, so the
// typing lasts at least 0.6 s (and is done well within the wait's limit, as it would not be for
// milliseconds). A lower bound holds on a loaded machine too.
TEST_F(FarlimEvdev, AKeyDelayIsWaitedInMicroseconds) {
  const std::unique_ptr<RunningProgram> running = start({"--key-delay-us=200000"});
  const auto began = std::chrono::steady_clock::now();
  running->write_input(keyboard_records("F1"));
  ASSERT_TRUE(testing::eventually([&] { return typed_so_far(*running) == "dir\n"; }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(600));
  EXPECT_EQ(running->finish().status, 0);
}

TEST_F(FarlimEvdev, TheRecordKeyDefinesAKeyByTypingIt) {
  const ProgramResult result = filter(keyboard_records("F12 F5 l s F1 F12 F5"));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_as_us_keyboard(records_of(result.out)).text, "lsdir\nlsdir\n");
  MachineImage image = fixture_.image();
  Definition recorded = typed_text("ls");
  const Definition dir = with_enter("dir");
  recorded.insert(recorded.end(), dir.begin(), dir.end());
  EXPECT_EQ(testing::definition_of(fixture_.block(image), kF5), recorded);
}

// The record key's store comes while a farlim1 holds the image's lock: it waits for it, as a
// farlim1 waits for a store, and the farlim1 ending within that second lets the recording in.
TEST_F(FarlimEvdev, ARecordingWaitsForAFarlim1ThatEndsWithinASecond) {
  if (!testing::pauses_seen()) GTEST_SKIP() << "the kernel does not say what a process waits in";
  const std::unique_ptr<RunningProgram> running = start();
  std::optional<MachineImage> farlim1;
  farlim1.emplace(fixture_.image_path(), MachineImage::Mode::read_existing, true);
  running->write_input(keyboard_records("F12 F5 l s F12"));
  EXPECT_TRUE(testing::eventually([&] { return testing::pausing(running->pid()); }));
  farlim1.reset();
  running->write_input(keyboard_records("F5"));
  const ProgramResult result = running->finish();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_as_us_keyboard(records_of(result.out)).text, "lsls");
  MachineImage image = fixture_.image();
  EXPECT_EQ(testing::definition_of(fixture_.block(image), kF5), typed_text("ls"));
}

TEST_F(FarlimEvdev, AnotherRecordKeyIsNamedAsFarlimKeysNamesKeys) {
  struct Case {
    const char* option;
    const char* script;
    const char* text;
  };
  for (const Case& c : {Case{"--record-key=~R", "alt+ r alt- F5 o k alt+ r alt- F5", "okok"},
                        // F12 is then a key as any other, without a slot: it passes.
                        Case{"--record-key=F11", "F11 F5 o k F11 F5 F12", "okok<F12>"}}) {
    SCOPED_TRACE(c.option);
    lay_machine();
    const ProgramResult result = filter(keyboard_records(c.script), {c.option});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_as_us_keyboard(records_of(result.out)).text, c.text);
  }
  const ProgramResult unknown = filter("", {"--record-key=F13"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("F13 is no key name"), std::string::npos) << unknown.err;
}

TEST_F(FarlimEvdev, BadInputPassesOrIsReported) {
  // Records of other types, key values other than 0, 1 and 2, and key numbers past every table.
  std::string odd = testing::record_bytes({5, 0, 2, 0, 7}) +  // EV_REL
                    testing::record_bytes({5, 0, evdev::kKey, key_code::f1, 7}) +
                    testing::record_bytes({5, 0, evdev::kKey, 0x2FF, 1}) +
                    testing::record_bytes({5, 0, evdev::kKey, 0x3FF, 1}) +
                    testing::record_bytes({5, 0, evdev::kSynchronize, 3, 0}) +  // SYN_DROPPED
                    testing::record_bytes({5, 0, evdev::kSynchronize, evdev::kReport, 0});
  ProgramResult result = filter(odd);
  EXPECT_EQ(result.status, 0) << result.err;
  // The key 2FFh went down in the output: the end of input lets it go.
  EXPECT_EQ(result.out, odd + testing::record_bytes({5, 0, evdev::kKey, 0x2FF, 0}) +
                            testing::record_bytes({5, 0, evdev::kSynchronize, evdev::kReport, 0}));

  const std::string whole = keyboard_records("a");
  result = filter(whole + whole.substr(0, 10));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, whole);
  EXPECT_NE(result.err.find("inside a record (10 of its 24 bytes)"), std::string::npos)
      << result.err;
}

TEST_F(FarlimEvdev, TheEndOfInputReleasesEveryKeyStillDown) {
  const std::string input = keyboard_records("shift+ b+ F1+");
  const ProgramResult result = filter(input);
  ASSERT_EQ(result.status, 0) << result.err;
  const testing::UsReading reading = read_as_us_keyboard(records_of(result.out));
  EXPECT_EQ(reading.text, "B<F1>");  // Shift-F1 has no definition
  EXPECT_EQ(reading.faults, "");
}

TEST_F(FarlimEvdev, AnImageThatCannotBeUsedOrAnOutputThatFailsEndsIt) {
  std::filesystem::resize_file(fixture_.image_path(), 1000);
  ProgramResult result = filter(keyboard_records("F1"));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(fixture_.image_path()), std::string::npos) << result.err;

  lay_machine();
  const std::unique_ptr<RunningProgram> full = start_in_shell("exec $FILTER >/dev/full");
  full->write_input(keyboard_records("x"));
  result = full->finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("standard output"), std::string::npos) << result.err;
}

// A FIFO in the image's place or in its engine lock's is refused at once: the filter ends by
// itself with status 2, its input still open, no signal needed.
TEST_F(FarlimEvdev, AFifoInTheImagesPlaceOrBesideItIsRefusedAtOnce) {
  for (const std::string& fifo : {fixture_.image_path(), engine_lock_path(fixture_.image_path())}) {
    SCOPED_TRACE(fifo);
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::unique_ptr<RunningProgram> running = start();
    running->write_input(keyboard_records("F1"));
    ASSERT_TRUE(testing::eventually([&] { return !running->running(); }))
        << "waits on the FIFO";
    const ProgramResult result = running->finish();
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(fifo + ": not a regular file"), std::string::npos) << result.err;
    std::filesystem::remove(fifo);
    lay_machine();
  }
}

TEST_F(FarlimEvdev, AnImageWithoutTheEngineGetsItLoaded) {
  std::filesystem::remove(fixture_.image_path());
  const ProgramResult result = filter(keyboard_records("F1"));
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("FARLIM loaded into the machine image"), std::string::npos);
  MachineImage image = fixture_.image();
  EXPECT_TRUE(find_engine(image).has_value());
}

// The area is read at every press: a change between two reads counts at the next key; a
// farlim1 running on the image makes every key pass; the engine lock is held meanwhile.
TEST_F(FarlimEvdev, ARunningFilterReadsTheAreaLiveAtEveryPress) {
  const std::unique_ptr<RunningProgram> running = start();
  ServedCheck check(fixture_.image_path());
  const std::string f1 = keyboard_records("F1");
  running->write_input(f1);
  ASSERT_TRUE(testing::eventually([&] { return typed_so_far(*running) == "dir\n"; }));
  EXPECT_TRUE(check.served());

  define_now(kF1, with_enter("ls"));
  running->write_input(f1);
  ASSERT_TRUE(testing::eventually([&] { return typed_so_far(*running) == "dir\nls\n"; }));

  std::size_t before = 0;
  {
    const MachineImage farlim1(fixture_.image_path(), MachineImage::Mode::read_existing, true);
    before = running->output_so_far().size();
    running->write_input(f1);
    ASSERT_TRUE(wrote(*running, before + f1.size()));
  }
  running->write_input(f1);
  const ProgramResult result = running->finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.substr(before, f1.size()), f1);
  EXPECT_EQ(read_as_us_keyboard(records_of(result.out.substr(before + f1.size()))).text, "ls\n");
  EXPECT_FALSE(check.served());
}

// Whatever becomes of the image's file while it is served, the filter goes on: while the file is
// short, holds no engine or is not there, every key passes (said once); once a whole image is
// there again, by a new file moved in or the old one written whole again, it is served.
TEST_F(FarlimEvdev, AnImageReplacedOrCutShortWhileServedLetsKeysPassUntilItIsWholeAgain) {
  const std::filesystem::path image = fixture_.image_path();
  const std::filesystem::path spare = fixture_.dir() / "spare";
  std::filesystem::copy_file(image, spare);  // F1 "dir" and Enter
  const std::unique_ptr<RunningProgram> running = start();
  const std::string f1 = keyboard_records("F1");
  const auto f1_gives = [&](const std::string& expected) {
    const std::size_t before = running->output_so_far().size();
    running->write_input(f1);
    if (!wrote(*running, before + 1)) return ::testing::AssertionFailure() << "no output";
    // The output of one press comes in one write: whole once anything of it is there.
    const std::string out = running->output_so_far().substr(before);
    if (expected.empty())
      return out == f1 ? ::testing::AssertionSuccess()
                       : ::testing::AssertionFailure() << "F1 was replaced";
    const std::string text = read_as_us_keyboard(records_of(out)).text;
    return text == expected ? ::testing::AssertionSuccess()
                            : ::testing::AssertionFailure() << "typed " << text;
  };
  const auto passes_said = [&] {
    const std::string err = running->err_so_far();
    std::size_t count = 0;
    for (std::size_t at = err.find("every key passes"); at != std::string::npos;
         at = err.find("every key passes", at + 1))
      ++count;
    return count;
  };
  ASSERT_TRUE(f1_gives("dir\n"));

  const std::filesystem::path short_file = fixture_.dir() / "short";
  {
    std::ofstream(short_file) << "short";
  }
  std::filesystem::rename(short_file, image);  // a new file, short, moved into its place
  EXPECT_TRUE(f1_gives(""));
  EXPECT_TRUE(f1_gives(""));
  EXPECT_EQ(passes_said(), 1u) << running->err_so_far();

  lay_machine();  // a whole image written anew, F1 "dir" and Enter
  define_now(kF1, with_enter("ls"));
  EXPECT_TRUE(f1_gives("ls\n"));
  EXPECT_NE(running->err_so_far().find("served again"), std::string::npos);

  std::filesystem::resize_file(image, 4096);  // the file served cut short under the mapping
  EXPECT_TRUE(f1_gives(""));
  std::filesystem::remove(image);  // gone
  EXPECT_TRUE(f1_gives(""));
  std::filesystem::copy_file(spare, image);  // a backup restored
  EXPECT_TRUE(f1_gives("dir\n"));

  const std::filesystem::path bare = fixture_.dir() / "bare";
  { MachineImage(bare.string(), MachineImage::Mode::create_if_absent, false); }
  std::filesystem::rename(bare, image);  // a PC just switched on: no engine
  EXPECT_TRUE(f1_gives(""));
  EXPECT_TRUE(running->running());
  running->close_input();
  const ProgramResult result = running->finish();
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(FarlimEvdev, AnImagePathThatIsASymbolicLinkIsRefused) {
  const std::filesystem::path other = fixture_.dir() / "other";
  std::filesystem::copy_file(fixture_.image_path(), other);
  const std::vector<std::uint8_t> before = testing::read_file(other);
  const std::filesystem::path link = fixture_.dir() / "link";
  std::filesystem::create_symlink(other, link);
  const ProgramResult result = testing::run_program(
      FARLIM_PATH, arguments(), environment({"FARLIM_MACHINE=" + link.string()}), fixture_.dir(),
      keyboard_records("F12 F5 a F12"));
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("symbolic link"), std::string::npos) << result.err;
  EXPECT_EQ(testing::read_file(other), before);
}

}  // namespace
}  // namespace farlim
