#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/control_run.h"
#include "engine/definition_area.h"
#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

using testing::MachineFixture;
using testing::Outcome;
using testing::RunOptions;

constexpr Segment kEngine = placement::kEngineSegment;
constexpr Segment kEnginePsp = placement::kEnginePsp;
constexpr Segment kDefs = placement::kDefsSegment;
constexpr std::uint32_t kCallerPsp = kEngine * 16u;  // the word at engine block offset 0
constexpr std::uint32_t kEngineFcb = kEnginePsp * 16u + 0x5C;
constexpr std::uint32_t kVector16 = 0x16 * 4;
constexpr std::uint32_t kDos1Word = 0x0307 * 16u + 0x0103;

const std::string kBanner = "FARLIM1\n\n";  // as the final screen shows it: trailing blanks cut
const std::string kTitleRow = "FARLIM1" + std::string(73, ' ');

struct Range {
  std::uint32_t first;
  std::uint32_t end;
};

// The linear addresses at which two images differ, outside the given ranges.
std::vector<std::uint32_t> changes_outside(const std::vector<std::uint8_t>& before,
                                           const std::vector<std::uint8_t>& after,
                                           std::vector<Range> allowed) {
  std::vector<std::uint32_t> changed;
  if (before.size() != after.size()) return {0xFFFFFFFF};
  for (std::uint32_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    bool inside = false;
    for (const Range& range : allowed) inside = inside || (i >= range.first && i < range.end);
    if (!inside) changed.push_back(i);
  }
  return changed;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.load_engine(kWords);
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    block.set_word(engine_field::caller_psp, 0);
    for (Offset offset = 0x5A; offset < 0x7E; ++offset) image.write_byte(kEnginePsp, offset, 0xA5);
  }

  // A run that also keeps the control program's own default FCBs (PSP 5Ch-7Bh).
  Outcome run(const RunOptions& options) {
    return machine.run(options, [this](HostPlatform& host) {
      for (Offset offset = 0; offset < 32; ++offset)
        program_fcbs[offset] = host.read_byte(host.psp_segment(), static_cast<Offset>(0x5C + offset));
      run_control_program(host);
    });
  }

  std::uint8_t engine_status() {
    MachineImage image = machine.image();
    return machine.block(image).byte(engine_field::engine_status);
  }
  void set_engine_status(std::uint8_t value) {
    MachineImage image = machine.image();
    machine.block(image).set_byte(engine_field::engine_status, value);
  }
  std::array<std::uint8_t, 32> engine_fcbs() {
    MachineImage image = machine.image();
    std::array<std::uint8_t, 32> bytes{};
    for (Offset offset = 0; offset < 32; ++offset)
      bytes[offset] = image.read_byte(kEnginePsp, static_cast<Offset>(0x5C + offset));
    return bytes;
  }

  static constexpr std::uint16_t kWords = 100;
  MachineFixture machine;
  std::array<std::uint8_t, 32> program_fcbs{};
};

void expect_normal_end(const Outcome& outcome) {
  ASSERT_TRUE(outcome.end.has_value());
  EXPECT_EQ(outcome.end->way, RunEnded::Way::normal);
  EXPECT_EQ(outcome.end->exit_status, 0);
}

// What stands where the engine should be, and how a run then ends: the banner and the text,
// nothing done, nothing written.
enum class Machine { absent, switched_on, broken_signature, vector_elsewhere };

class NotLoaded : public ::testing::TestWithParam<Machine> {};

TEST_P(NotLoaded, ShowsTheBannerAndTheTextAndTouchesNothing) {
  MachineFixture machine;
  if (GetParam() == Machine::switched_on) {
    MachineImage image(machine.image_path(), MachineImage::Mode::create_if_absent, false);
  } else if (GetParam() != Machine::absent) {
    machine.load_engine();
    MachineImage image = machine.image();
    if (GetParam() == Machine::broken_signature) image.write_byte(kEngine, 0x06, 0xFD);
    if (GetParam() == Machine::vector_elsewhere) image.write_word(0, 0x5A, kEngine + 1);
  }
  const std::vector<std::uint8_t> before = machine.image_bytes();

  RunOptions options;
  options.arguments = {"/c"};
  const Outcome outcome = machine.run(options);

  expect_normal_end(outcome);
  EXPECT_EQ(outcome.output, kBanner + "FARLIM not loaded - execution terminated\n");
  EXPECT_EQ(outcome.row(0), kTitleRow);
  EXPECT_EQ(outcome.screen.cursor, (CursorPosition{40, 2}));
  EXPECT_EQ(machine.image_bytes(), before);
  if (GetParam() == Machine::absent) {
    std::vector<std::string> names;
    for (const auto& file : std::filesystem::directory_iterator(machine.dir()))
      names.push_back(file.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".keys", ".output"}));  // the fixture's own
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, NotLoaded,
                         ::testing::Values(Machine::absent, Machine::switched_on,
                                           Machine::broken_signature, Machine::vector_elsewhere));

// The tail scan: the first '/' and the byte after it, and the request_mode it asks for.
struct TailCase {
  std::vector<std::string> arguments;
  bool has_slash;
  std::uint8_t letter;
  RequestMode request_mode;
};

class ScanTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(ScanTail, FindsTheFirstSlashAndItsLetter) {
  const TailCase& c = GetParam();
  MachineFixture machine;
  RunOptions options;
  options.arguments = c.arguments;
  TailOption option;
  machine.run(options, [&](HostPlatform& host) { option = scan_tail(host, host.psp_segment()); });
  EXPECT_EQ(option.has_slash, c.has_slash);
  if (c.has_slash) {
    EXPECT_EQ(option.letter, c.letter);
  }
  EXPECT_EQ(option.request_mode, c.request_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Tails, ScanTail,
    ::testing::Values(TailCase{{}, false, 0, RequestMode::interactive},
                      TailCase{{"   "}, false, 0, RequestMode::interactive},
                      TailCase{{"MYKEYS"}, false, 0, RequestMode::interactive},
                      TailCase{{"MYKEYS", "/l"}, true, 'l', RequestMode::command_line},
                      TailCase{{"/t/d"}, true, 't', RequestMode::command_line},
                      TailCase{{"a/b"}, true, 'b', RequestMode::command_line},
                      TailCase{{"MYKEYS", "/"}, true, 0x0D, RequestMode::command_line},  // the CR
                      TailCase{{"/D"}, true, 'D', RequestMode::command_line},
                      TailCase{{"/m/o"}, true, 'm', RequestMode::command_line_replace},
                      TailCase{{"MYKEYS", "/m/o"}, true, 'm', RequestMode::command_line_replace},
                      TailCase{{"/m/O"}, true, 'm', RequestMode::command_line},
                      TailCase{{"/m", "/o"}, true, 'm', RequestMode::command_line},
                      TailCase{{"/mo"}, true, 'm', RequestMode::command_line},
                      TailCase{{"/M/o"}, true, 'M', RequestMode::command_line},
                      TailCase{{"/t", "/m/o"}, true, 't', RequestMode::command_line}));

// What a tail leads to: menu mode or the status switch, and whether the FCBs were copied.
struct TailOutcome {
  std::vector<std::string> arguments;
  bool switches;  // "/t" was carried out; otherwise the menu was shown
  bool copies_fcbs;
};

class TailRules : public Startup, public ::testing::WithParamInterface<TailOutcome> {};

TEST_P(TailRules, ChooseBetweenTheMenuAndAnOption) {
  const TailOutcome& c = GetParam();
  RunOptions options;
  options.arguments = c.arguments;
  options.keys = "r";
  const Outcome outcome = run(options);
  expect_normal_end(outcome);
  if (c.switches) {
    EXPECT_EQ(outcome.output, kBanner + "FARLIM mode switched OFF\n");
    EXPECT_EQ(engine_status(), 0xFF);
  } else {
    EXPECT_EQ(outcome.text_at(20, 22, 16), "or \"r\" to return");
    EXPECT_EQ(engine_status(), 0x00);
  }
  std::array<std::uint8_t, 32> untouched;
  untouched.fill(0xA5);
  EXPECT_EQ(engine_fcbs(), c.copies_fcbs ? program_fcbs : untouched);
}

INSTANTIATE_TEST_SUITE_P(Tails, TailRules,
                         ::testing::Values(TailOutcome{{}, false, false},
                                           TailOutcome{{"   "}, false, false},
                                           TailOutcome{{"MYKEYS"}, false, false},
                                           TailOutcome{{"/T"}, false, true},
                                           TailOutcome{{"/x"}, false, true},
                                           TailOutcome{{"MYKEYS", "/"}, false, true},
                                           TailOutcome{{"a/b"}, false, true},
                                           TailOutcome{{"/t"}, true, true},
                                           TailOutcome{{"/t/d"}, true, true},
                                           TailOutcome{{"MYKEYS", "/t", "/d"}, true, true}));

// The 32 bytes from 5Ch, the first FCB holding the parsed name, and not a byte more.
TEST_F(Startup, TheDefaultFcbsAreCopiedIntoTheEnginesPsp) {
  RunOptions options;
  options.arguments = {"MYKEYS.KEY", "/x"};
  options.keys = "r";
  run(options);
  const std::array<std::uint8_t, 32> copied = engine_fcbs();
  EXPECT_EQ(copied, program_fcbs);
  EXPECT_EQ(std::string(copied.begin() + 1, copied.begin() + 12), "MYKEYS  KEY");
  MachineImage image = machine.image();
  EXPECT_EQ(image.read_byte(kEnginePsp, 0x5B), 0xA5);
  EXPECT_EQ(image.read_byte(kEnginePsp, 0x7C), 0xA5);
}

struct WrittenCase {
  std::vector<std::string> arguments;
  bool copies_fcbs;
};

class WhatARunWrites : public Startup, public ::testing::WithParamInterface<WrittenCase> {};

// caller_psp is written, the FCBs when the tail has a '/', and nothing else in the machine.
TEST_P(WhatARunWrites, CallerPspAndNothingElse) {
  const std::vector<std::uint8_t> before = machine.image_bytes();
  RunOptions options;
  options.arguments = GetParam().arguments;
  options.keys = "r";
  run(options);
  const std::vector<std::uint8_t> after = machine.image_bytes();
  std::vector<Range> allowed{{kCallerPsp, kCallerPsp + 2}};
  if (GetParam().copies_fcbs) allowed.push_back({kEngineFcb, kEngineFcb + 32});
  EXPECT_EQ(changes_outside(before, after, allowed), std::vector<std::uint32_t>{});
  MachineImage image = machine.image();
  EXPECT_EQ(machine.block(image).word(engine_field::caller_psp), placement::kProgramPsp);
}

INSTANTIATE_TEST_SUITE_P(Runs, WhatARunWrites,
                         ::testing::Values(WrittenCase{{}, false}, WrittenCase{{"MYKEYS"}, false},
                                           WrittenCase{{"MYKEYS", "/D"}, true}));

TEST_F(Startup, ClearWritesExactlyItsTextAndClearsTheArea) {
  {
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    image.write_word(kDefs, 0x030A, 0x1E61);
    image.write_word(kDefs, 0x030C, kDefinitionEnd);
    image.write_word(kDefs, *slot_of_key(0x1E61), 0x030A);
    block.set_word(engine_field::data_end, 0x030E);
    block.set_word(engine_field::free_words, 7);
    rebuild_free_area(block);
  }
  RunOptions options;
  options.arguments = {"/c"};
  const Outcome outcome = run(options);

  expect_normal_end(outcome);
  EXPECT_EQ(outcome.output, kBanner + "Key definitions cleared\n");
  EXPECT_EQ(outcome.row(0), kTitleRow);
  EXPECT_EQ(outcome.row(1), std::string(80, ' '));
  EXPECT_EQ(outcome.row(2), "Key definitions cleared " + std::string(56, ' '));
  EXPECT_EQ(outcome.screen.cursor, (CursorPosition{24, 2}));
  MachineImage image = machine.image();
  EngineBlock block = machine.block(image);
  EXPECT_EQ(block.free_words(), kWords);
  EXPECT_EQ(block.data_end(), 0x030A);
  EXPECT_EQ(block.area_end(), 0x030A + 2 * kWords + 2);
  EXPECT_EQ(image.read_word(kDefs, 0x030A + 2 * kWords), kAreaEndMarker);
  EXPECT_EQ(next_defined_slot(image, kDefs, 0), kSlotTableEnd);
}

struct SwitchCase {
  std::uint8_t status_before;
  std::uint8_t status_after;
  std::string text;  // the status text after the switch
};

class SwitchOption : public Startup, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchOption, SwitchesAndShowsTheNewStatus) {
  const SwitchCase& c = GetParam();
  set_engine_status(c.status_before);
  RunOptions options;
  options.arguments = {"/t"};
  const Outcome outcome = run(options);
  expect_normal_end(outcome);
  EXPECT_EQ(engine_status(), c.status_after);
  EXPECT_EQ(outcome.row(2).substr(0, 25), "FARLIM mode switched " + c.text + " ");
  EXPECT_EQ(outcome.screen.cursor, (CursorPosition{24, 2}));
}

INSTANTIATE_TEST_SUITE_P(Values, SwitchOption,
                         ::testing::Values(SwitchCase{0x00, 0xFF, "OFF"}, SwitchCase{0xFF, 0x00, "ON "},
                                           SwitchCase{0x01, 0xFF, "OFF"}, SwitchCase{0x7F, 0xFF, "OFF"}));

TEST_F(Startup, SwitchingTwiceFromAnOddValueGivesZero) {
  set_engine_status(0x01);
  RunOptions options;
  options.arguments = {"/t"};
  run(options);
  EXPECT_EQ(engine_status(), 0xFF);
  const Outcome second = run(options);
  EXPECT_EQ(engine_status(), 0x00);
  EXPECT_EQ(second.output, kBanner + "FARLIM mode switched ON\n");
}

class UnloadRefused : public Startup, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnloadRefused, UnderDos2AndLaterChangesNothing) {
  const std::vector<std::uint8_t> before = machine.image_bytes();
  RunOptions options;
  options.arguments = {"/u"};
  options.dos_version = GetParam();
  const Outcome outcome = run(options);
  expect_normal_end(outcome);
  EXPECT_EQ(outcome.output, kBanner + "Can not perform this function under DOS 2.0\n");
  EXPECT_EQ(outcome.screen.cursor, (CursorPosition{43, 2}));
  EXPECT_EQ(changes_outside(before, machine.image_bytes(),
                            {{kCallerPsp, kCallerPsp + 2}, {kEngineFcb, kEngineFcb + 32}}),
            std::vector<std::uint32_t>{});
}

INSTANTIATE_TEST_SUITE_P(Versions, UnloadRefused, ::testing::Values("5.00", "3.30", "2.00"));

TEST_F(Startup, UnloadUnderDos1RestoresTheVectorAndEndsThroughTheEngine) {
  {
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    block.set_word(engine_field::saved_kbd_offset, 0x5678);
    block.set_word(engine_field::saved_kbd_segment, 0x1234);
  }
  const std::vector<std::uint8_t> before = machine.image_bytes();
  RunOptions options;
  options.arguments = {"/u"};
  options.dos_version = "1.10";
  const Outcome outcome = run(options);

  ASSERT_TRUE(outcome.end.has_value());
  EXPECT_EQ(outcome.end->way, RunEnded::Way::through_engine);
  EXPECT_EQ(outcome.end->handed_over, 0);
  EXPECT_EQ(outcome.end->exit_status, 0);
  EXPECT_EQ(outcome.output, kBanner + "FARLIM unloaded\n");
  EXPECT_EQ(outcome.screen.cursor, (CursorPosition{15, 2}));
  {
    MachineImage image = machine.image();
    EXPECT_EQ(image.read_word(0, 0x58), 0x5678);
    EXPECT_EQ(image.read_word(0, 0x5A), 0x1234);
    EXPECT_EQ(image.read_word(0x0307, 0x0103), kEnginePsp);
  }
  EXPECT_EQ(changes_outside(before, machine.image_bytes(),
                            {{kCallerPsp, kCallerPsp + 2},
                             {kEngineFcb, kEngineFcb + 32},
                             {kVector16, kVector16 + 4},
                             {kDos1Word, kDos1Word + 2}}),
            std::vector<std::uint32_t>{});
}

// After an unload a run finds no engine, and the engine can be loaded again.
TEST(Unload, ThenNotLoadedThenLoadedAgain) {
  MachineFixture machine;
  machine.load_engine();
  RunOptions unload;
  unload.arguments = {"/u"};
  unload.dos_version = "1.10";
  machine.run(unload);
  {
    MachineImage image = machine.image();
    EXPECT_EQ(image.read_word(0, 0x58), pc::kBiosKeyboardOffset);
    EXPECT_EQ(image.read_word(0, 0x5A), pc::kBiosKeyboardSegment);
  }
  RunOptions toggle;
  toggle.arguments = {"/t"};
  EXPECT_EQ(machine.run(toggle).output, kBanner + "FARLIM not loaded - execution terminated\n");

  {
    MachineImage image = machine.image();
    EXPECT_EQ(farlim::load_engine(image, 100), LoadOutcome::loaded);
  }
  EXPECT_EQ(machine.run(toggle).output, kBanner + "FARLIM mode switched OFF\n");
}

}  // namespace
}  // namespace farlim
