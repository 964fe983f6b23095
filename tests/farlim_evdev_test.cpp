// `farlim evdev` as interception-tools run it: record streams through the built program, read
// back as a display server with the US layout reads them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/machine/placement.h"
#include "tests/support/evdev_stream.h"
#include "tests/support/key_files.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace farlim {
namespace {

using testing::Definition;
using testing::define;
using testing::keyboard_records;
using testing::ProgramResult;
using testing::read_as_us_keyboard;
using testing::records_of;
using testing::RunningProgram;
using testing::typed_text;

constexpr KeyWord kF1 = 0x3B00, kF3 = 0x3D00, kF5 = 0x3F00, kCtrlF1 = 0x5E00, kAltD = 0x2000,
                  kCapitalA = 0x1E41, kEnter = 0x1C0D;

Definition with_enter(std::string_view text) {
  Definition words = typed_text(text);
  words.push_back(kEnter);
  return words;
}

// A machine image with the engine loaded and F1 defined as "dir" and Enter, Ctrl-F1 as "abc",
// Alt-D as "Dear", the character A as "Zz", and F3 as a code page 437 character, 'a' and NUL.
class FarlimEvdev : public ::testing::Test {
 protected:
  void SetUp() override { lay_machine(); }
  // A fresh image with the definitions above.
  void lay_machine() {
    std::filesystem::remove(fixture_.image_path());
    fixture_.load_engine();
    MachineImage image = fixture_.image();
    EngineBlock block = fixture_.block(image);
    define(block, kF1, with_enter("dir"));
    define(block, kCtrlF1, typed_text("abc"));
    define(block, kAltD, typed_text("Dear"));
    define(block, kCapitalA, typed_text("Zz"));
    define(block, kF3, {0x0082, 0x1E61, 0x0000});
  }

  std::vector<std::string> environment() const {
    return {"FARLIM_MACHINE=" + fixture_.image_path()};
  }
  ProgramResult filter(std::string_view input, std::vector<std::string> options = {}) {
    options.insert(options.begin(), "evdev");
    return testing::run_program(FARLIM_PATH, options, environment(), fixture_.dir(), input);
  }
  std::unique_ptr<RunningProgram> start() {
    return std::make_unique<RunningProgram>(FARLIM_PATH, std::vector<std::string>{"evdev"},
                                            environment(), fixture_.dir());
  }
  // Waits until the running filter has written `bytes` bytes in all.
  static bool wrote(RunningProgram& running, std::size_t bytes) {
    return testing::eventually([&] { return running.output_so_far().size() >= bytes; });
  }

  testing::MachineFixture fixture_;
};

TEST_F(FarlimEvdev, AKeyIsReplacedExactlyWhenTheRuleSays) {
  struct Case {
    const char* what;
    const char* script;
    const char* text;  // what the US reader reads; null: the output is the input, unchanged
    std::function<void(EngineBlock&)> lay = [](EngineBlock&) {};
  };
  const Case cases[] = {
      {"a defined press types its definition", "F1", "dir\n"},
      {"keys without a definition pass unchanged", "F2 shift+ b shift- space tab", nullptr},
      {"an empty definition is none", "F1", nullptr,
       [](EngineBlock& block) { define(block, kF1, {}); }},
      {"the engine off: everything passes", "F1", nullptr,
       [](EngineBlock& block) { block.set_byte(engine_field::engine_status, kEngineOff); }},
      {"a held Ctrl is lifted for the definition and pressed again", "ctrl+ F1 ctrl-", "abc"},
      {"so is a held Alt", "ralt+ d ralt-", "Dear"},
      {"each repeat is typed again", "F1+ F1* F1* F1-", "dir\ndir\ndir\n"},
      {"Caps Lock: Shift where a letter needs it", "caps a", "Zz"},
      {"Shift and Caps Lock give a, which has no definition", "caps shift+ a shift-", nullptr},
      {"characters without a US key are left out", "F3", "a"},
      {"keys around a replaced one pass in order", "x F1 y", "xdir\ny"},
      {"a repeat and a release of a key never pressed pass", "F1* F1-", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lay_machine();
    {
      MachineImage image = fixture_.image();
      EngineBlock block = fixture_.block(image);
      c.lay(block);
    }
    const std::string input = keyboard_records(c.script);
    const ProgramResult result = filter(input);
    EXPECT_EQ(result.status, 0) << result.err;
    if (!c.text) {
      EXPECT_EQ(result.out, input);
      continue;
    }
    const testing::UsReading reading = read_as_us_keyboard(records_of(result.out));
    EXPECT_EQ(reading.text, c.text);
    EXPECT_EQ(reading.faults, "");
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

// A key delay spaces the keys; what goes out stays the same, in the same order.
TEST_F(FarlimEvdev, AKeyDelayKeepsWhatIsTyped) {
  const std::string input = keyboard_records("ctrl+ F1 ctrl- F1");
  const ProgramResult fast = filter(input);
  const ProgramResult spaced = filter(input, {"--key-delay-us=2000"});
  ASSERT_EQ(spaced.status, 0) << spaced.err;
  EXPECT_EQ(spaced.out, fast.out);
  EXPECT_EQ(read_as_us_keyboard(records_of(spaced.out)).text, "abcdir\n");
  for (const char* wrong : {"--key-delay-us=", "--key-delay-us=-1", "--key-delay-us=1000001",
                            "--key-delay-us=5ms", "--delay=5"}) {
    SCOPED_TRACE(wrong);
    const ProgramResult refused = filter(input, {wrong});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
  }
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
  const ProgramResult result = filter(keyboard_records("alt+ r alt- F5 o k alt+ r alt- F5"), {"--record-key=~R"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_as_us_keyboard(records_of(result.out)).text, "okok");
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

TEST_F(FarlimEvdev, AnEndingSignalReleasesEveryKeyAndEndsWithStatusZero) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const std::unique_ptr<RunningProgram> running = start();
    const std::string input = keyboard_records("shift+ b+");
    running->write_input(input);
    ASSERT_TRUE(wrote(*running, input.size()));
    ::kill(running->pid(), signal);
    ASSERT_TRUE(testing::eventually([&] { return !running->running(); }));
    const ProgramResult result = running->finish();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.substr(0, input.size()), input);
    EXPECT_EQ(read_as_us_keyboard(records_of(result.out)).faults, "");
  }
}

// Started with SIGHUP ignored (nohup, a shell's `trap '' HUP`), the filter leaves it ignored
// and goes on; the other ending signals still end it.
TEST_F(FarlimEvdev, AnEndingSignalIgnoredAtTheStartStaysIgnored) {
  RunningProgram running("/bin/sh", {"-c", "trap '' HUP; exec \"$0\" evdev", FARLIM_PATH},
                         environment(), fixture_.dir());
  const std::string first = keyboard_records("shift+ b+");
  running.write_input(first);
  ASSERT_TRUE(wrote(running, first.size()));
  ::kill(running.pid(), SIGHUP);
  const std::string more = keyboard_records("b- shift-");
  running.write_input(more);
  ASSERT_TRUE(wrote(running, first.size() + more.size()));
  ::kill(running.pid(), SIGTERM);
  ASSERT_TRUE(testing::eventually([&] { return !running.running(); }));
  const ProgramResult result = running.finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, first + more);
}

// A filter whose output no one takes any more waits in its write, where no ending signal can
// be taken: a second one ends it, by that signal, as it ends farlim1 and farlim run.
TEST_F(FarlimEvdev, ASecondEndingSignalEndsAFilterWhoseOutputNoOneTakes) {
  const std::filesystem::path fifo = fixture_.dir() / "device";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int never_read = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(never_read, 0);
  RunningProgram running("/bin/sh", {"-c", "exec \"$0\" evdev > \"$1\"", FARLIM_PATH, fifo},
                         environment(), fixture_.dir());
  // F1 types "dir" and Enter: far more comes out than the pipe holds.
  const std::string f1 = keyboard_records("F1");
  std::string input;
  while (input.size() + f1.size() < 32 * 1024) input += f1;
  running.write_input(input);
  const auto output_full = [never_read] {
    int queued = 0;
    return ::ioctl(never_read, FIONREAD, &queued) == 0 &&
           queued >= ::fcntl(never_read, F_GETPIPE_SZ);
  };
  ASSERT_TRUE(testing::eventually(output_full));
  // Two signals sent at once would be one: the second goes once the first was taken.
  const auto signal_pending = [&running] {
    std::ifstream status("/proc/" + std::to_string(running.pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("ShdPnd:", 0) == 0)
        return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
    return false;
  };
  ::kill(running.pid(), SIGTERM);
  ASSERT_TRUE(testing::eventually([&] { return !signal_pending(); }));
  EXPECT_TRUE(running.running()) << "the first signal waits for the filter's next wait";
  ::kill(running.pid(), SIGTERM);
  ASSERT_TRUE(testing::eventually([&] { return !running.running(); }));
  EXPECT_EQ(running.finish().status, -1);  // ended by the signal, not by an exit
  ::close(never_read);
}

TEST_F(FarlimEvdev, AnImageThatCannotBeUsedOrAnOutputThatFailsEndsIt) {
  std::filesystem::resize_file(fixture_.image_path(), 1000);
  ProgramResult result = filter(keyboard_records("F1"));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(fixture_.image_path()), std::string::npos) << result.err;

  lay_machine();
  result = testing::run_program("/bin/sh", {"-c", "exec \"$0\" evdev >/dev/full", FARLIM_PATH},
                                environment(), fixture_.dir(), keyboard_records("x"));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("standard output"), std::string::npos) << result.err;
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
  ASSERT_TRUE(testing::eventually(
      [&] { return read_as_us_keyboard(records_of(running->output_so_far())).text == "dir\n"; }));
  EXPECT_TRUE(check.served());

  {
    MachineImage image = fixture_.image();
    define(fixture_.block(image), kF1, with_enter("ls"));
  }
  running->write_input(f1);
  ASSERT_TRUE(testing::eventually([&] {
    return read_as_us_keyboard(records_of(running->output_so_far())).text == "dir\nls\n";
  }));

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

TEST_F(FarlimEvdev, AnImagePathThatIsASymbolicLinkIsRefused) {
  const std::filesystem::path other = fixture_.dir() / "other";
  std::filesystem::copy_file(fixture_.image_path(), other);
  const std::vector<std::uint8_t> before = testing::read_file(other);
  const std::filesystem::path link = fixture_.dir() / "link";
  std::filesystem::create_symlink(other, link);
  const ProgramResult result =
      testing::run_program(FARLIM_PATH, {"evdev"}, {"FARLIM_MACHINE=" + link.string()},
                           fixture_.dir(), keyboard_records("F12 F5 a F12"));
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("symbolic link"), std::string::npos) << result.err;
  EXPECT_EQ(testing::read_file(other), before);
}

// Started as root, the filter serves the image as the user who owns its path: what it creates
// is that user's, and it can reach nothing that user cannot.
TEST_F(FarlimEvdev, StartedAsRootItGivesUpRootForTheOwnerOfTheImagesPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kNobody = 65534;
  std::filesystem::permissions(fixture_.dir(), std::filesystem::perms(0755));
  const std::filesystem::path home = fixture_.dir() / "home";
  std::filesystem::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  const std::string image = (home / "machine").string();
  ProgramResult result = testing::run_program(FARLIM_PATH, {"evdev"}, {"FARLIM_MACHINE=" + image},
                                              fixture_.dir(), keyboard_records("F1"));
  ASSERT_EQ(result.status, 0) << result.err;
  struct stat status {};
  ASSERT_EQ(::stat(image.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kNobody);
  ASSERT_EQ(::stat(engine_lock_path(image).c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kNobody);

  // As that user it cannot open root's own image, which it could as root.
  const std::filesystem::path root_image = home / "root-machine";
  std::filesystem::copy_file(fixture_.image_path(), root_image);
  result = testing::run_program(FARLIM_PATH, {"evdev"}, {"FARLIM_MACHINE=" + root_image.string()},
                                fixture_.dir(), keyboard_records("F1"));
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("Permission denied"), std::string::npos) << result.err;

  // A path that is root's throughout, through a directory anyone may write (without the sticky
  // bit of /tmp, under which no one else may rename root's entries), is refused.
  const std::filesystem::path open = fixture_.dir() / "open";
  std::filesystem::create_directory(open);
  std::filesystem::permissions(open, std::filesystem::perms(0777));
  result = testing::run_program(FARLIM_PATH, {"evdev"}, {"FARLIM_MACHINE=" + (open / "m").string()},
                                fixture_.dir(), "");
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("may be written by others"), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(open / "m"));
}

}  // namespace
}  // namespace farlim
