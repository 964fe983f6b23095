// A machine image that another process has scribbled on: an engine block and a definition area
// with values no engine writes. Every operation of farlim1 runs on it as a child process and must
// end by itself, report no fault of its own, and change nothing of the image but the definition
// segment, the engine block and the file control block in the engine's PSP.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/key_files.h"
#include "tests/support/case_name.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace farlim {
namespace {

using testing::Bytes;
using testing::key_a;
using testing::key_b;
using testing::key_c;
using testing::key_d;
using testing::key_e;
using testing::key_f1;
using testing::MachineFixture;
using testing::RunningProgram;

constexpr Segment kEngine = placement::kEngineSegment;
constexpr std::uint32_t kEngineBlockBytes = 0x1B;
// The FCB that the command line copies into the engine's PSP, with its random record after it.
constexpr Offset kFcbFirst = kEngineFcbOffset;
constexpr Offset kFcbEnd = kEngineFcbOffset + 0x25;

struct Hostile {
  const char* what;
  std::function<void(MachineImage&, EngineBlock&)> lay;
  bool sound = false;  // the area as the engine keeps it: every operation does its work
};

void PrintTo(const Hostile& hostile, std::ostream* out) { *out << hostile.what; }

void set(EngineBlock& block, Offset field, std::uint16_t value) { block.set_word(field, value); }

// Fills the definition segment from `first` to its end with one word.
void fill_segment(MachineImage& image, Segment area, std::uint32_t first, KeyWord word) {
  for (std::uint32_t at = first; at < 0x10000; at += 2)
    image.write_word(area, static_cast<Offset>(at), word);
}

const Hostile kHostile[] = {
    {"an area as the engine keeps it", [](MachineImage&, EngineBlock&) {}, true},
    {"defs_segment at the vector table",
     [](MachineImage&, EngineBlock& b) { set(b, engine_field::defs_segment, 0x0000); }},
    {"defs_segment FFFFh, reaching past 1 MB",
     [](MachineImage&, EngineBlock& b) { set(b, engine_field::defs_segment, 0xFFFF); }},
    {"defs_segment over the engine block",
     [](MachineImage&, EngineBlock& b) { set(b, engine_field::defs_segment, kEngine); }},
    {"defs_segment in the control program's free memory",
     [](MachineImage&, EngineBlock& b) {
       set(b, engine_field::defs_segment, placement::kProgramPsp + 0x10);
     }},
    {"data_end past area_end",
     [](MachineImage&, EngineBlock& b) { set(b, engine_field::data_end, b.area_end() + 0x100); }},
    {"data_end FFFEh",
     [](MachineImage&, EngineBlock& b) { set(b, engine_field::data_end, 0xFFFE); }},
    {"data_end below 030Ah",
     [](MachineImage&, EngineBlock& b) { set(b, engine_field::data_end, 0x0100); }},
    {"data_end 0", [](MachineImage&, EngineBlock& b) { set(b, engine_field::data_end, 0); }},
    {"area_end below 030Ah",
     [](MachineImage&, EngineBlock& b) { set(b, engine_field::area_end, 0x0200); }},
    {"area_end 0", [](MachineImage&, EngineBlock& b) { set(b, engine_field::area_end, 0); }},
    {"area_end FFFFh",
     [](MachineImage&, EngineBlock& b) { set(b, engine_field::area_end, 0xFFFF); }},
    {"odd area_end",
     [](MachineImage&, EngineBlock& b) { set(b, engine_field::area_end, b.area_end() + 1); }},
    {"odd data_end",
     [](MachineImage&, EngineBlock& b) { set(b, engine_field::data_end, b.data_end() + 1); }},
    {"free_words and default_free_words 0",
     [](MachineImage&, EngineBlock& b) {
       set(b, engine_field::free_words, 0);
       set(b, engine_field::default_free_words, 0);
     }},
    {"free_words and default_free_words FFFFh",
     [](MachineImage&, EngineBlock& b) {
       set(b, engine_field::free_words, 0xFFFF);
       set(b, engine_field::default_free_words, 0xFFFF);
     }},
    {"a slot at an odd offset",
     [](MachineImage& m, EngineBlock& b) { m.write_word(b.defs_segment(), 0xC2, 0x030B); }},
    {"a slot at FFFEh",
     [](MachineImage& m, EngineBlock& b) { m.write_word(b.defs_segment(), 0xC2, 0xFFFE); }},
    {"a slot at FFFFh",
     [](MachineImage& m, EngineBlock& b) { m.write_word(b.defs_segment(), 0xC2, 0xFFFF); }},
    {"a slot into the slot table",
     [](MachineImage& m, EngineBlock& b) { m.write_word(b.defs_segment(), 0xC2, 0x0100); }},
    {"a slot past area_end",
     [](MachineImage& m, EngineBlock& b) {
       m.write_word(b.defs_segment(), 0xC2, static_cast<Offset>(b.area_end() + 0x10));
     }},
    {"every slot at FFFEh",
     [](MachineImage& m, EngineBlock& b) {
       for (Offset s = kFirstSlot; s <= kLastSlot; s += 2)
         m.write_word(b.defs_segment(), s, 0xFFFE);
     }},
    {"a definition without an end up to the end of the segment",
     [](MachineImage& m, EngineBlock& b) {
       fill_segment(m, b.defs_segment(), 0x030A, key_b);
       set(b, engine_field::data_end, 0xFFFC);
       set(b, engine_field::area_end, 0xFFFE);
     }},
    {"no FFFFh word anywhere in the segment",
     [](MachineImage& m, EngineBlock& b) {
       m.write_word(b.defs_segment(), 0, 0x0000);
       fill_segment(m, b.defs_segment(), 0x030A, key_b);
     }},
};

// What a user could do: every command-line option and a menu session, with a few keys each.
// The files lie on drive A, the fixture's directory.
struct Operation {
  std::vector<std::string> arguments;
  std::string keys;
  std::string dos_version = "5.00";
  std::string sound_output;  // what it shows on a sound area
};

const std::string kF1 = "\x1bOP";
const Operation kOperations[] = {
    {{"/d"}, "xxx", "5.00", "a     F1"},
    {{"/k"}, "bynyay" + kF1 + "n", "5.00", "execution terminated"},
    {{"a:out.kdf", "/s"}, "x", "5.00", "File saved"},
    {{"a:valid.kdf", "/l"}, "x", "5.00", "File loaded"},
    {{"a:valid.kdf", "/l"}, "x", "1.10", "File loaded"},
    {{"a:valid.kdf", "/m"}, "x", "5.00", "File merged"},
    {{"a:valid.kdf", "/m/o"}, "x", "5.00", "File merged"},
    {{"a:valid.kdf", "/m"}, "x", "1.10", "File merged"},
    {{"/c"}, "", "5.00", "Key definitions cleared"},
    {{"/t"}, "", "5.00", "switched OFF"},
    {{}, "1x2an6x7r", "5.00", "currently OFF"},
    {{}, "3a:out.kdf\rx4a:valid.kdf\rx5a:valid.kdf\ryxr", "5.00", "FARLIM MENU"},
    // Enough keys for the BIOS keyboard buffer to go round segment 0040h, had a clear laid the
    // free area over its pointers.
    {{}, "6x" + std::string(3000, '7') + "r", "5.00", "currently ON"},
};

std::string describe(const Operation& operation) {
  std::string text = "farlim1";
  for (const std::string& argument : operation.arguments) text += " " + argument;
  return text + " under DOS " + operation.dos_version + " with keys \"" + operation.keys + "\"";
}

// Whether a linear address may change: the definition segment, the engine block, the FCB.
bool may_change(std::uint32_t linear, Segment area, Segment engine_psp) {
  const std::uint32_t area_first = area * 16u;
  const std::uint32_t psp = engine_psp * 16u;
  return (linear >= area_first && linear < area_first + 0x10000) ||
         (linear >= kEngine * 16u && linear < kEngine * 16u + kEngineBlockBytes) ||
         (linear >= psp + kFcbFirst && linear < psp + kFcbEnd);
}

class HostileImage : public ::testing::TestWithParam<Hostile> {
 protected:
  void SetUp() override {
    machine.load_engine_with({{key_a, {key_b, key_c}}, {key_f1, {key_d, key_e, key_a}}});
    {
      MachineImage image = machine.image();
      EngineBlock block = machine.block(image);
      GetParam().lay(image, block);
    }
    hostile = machine.image_bytes();
    testing::write_file(machine.dir() / "valid.kdf",
                        testing::key_file({{key_b, {key_c}}, {key_f1, {key_a, key_d}}}));
  }

  MachineFixture machine;
  Bytes hostile;
};

TEST_P(HostileImage, EveryOperationEndsAndStaysInsideTheEngine) {
  MachineImage laid = machine.image();
  const Segment area = machine.block(laid).defs_segment();
  const Segment engine_psp = machine.block(laid).engine_psp();
  for (const Operation& operation : kOperations) {
    SCOPED_TRACE(describe(operation));
    testing::write_file(machine.image_path(), hostile);
    RunningProgram program(FARLIM1_PATH, operation.arguments,
                           {"FARLIM_MACHINE=" + machine.image_path(),
                            "FARLIM_DRIVE_A=" + machine.dir().string(),
                            "FARLIM_DOS_VERSION=" + operation.dos_version},
                           machine.dir());
    program.write_input(operation.keys);
    program.close_input();
    const bool ended = testing::eventually([&] { return !program.running(); },
                                           std::chrono::seconds(30));
    EXPECT_TRUE(ended) << "still running";
    if (!ended) continue;  // the runner kills it
    const testing::ProgramResult result = program.finish();
    // 0, or 3 when the keys ran out while it waited for one; anything else is a fault.
    EXPECT_TRUE(result.status == 0 || result.status == 3) << result.status << "\n" << result.err;
    if (result.status == 3) {
      EXPECT_EQ(result.err, "farlim1: keyboard input ended while a key was awaited\n");
    } else {
      EXPECT_EQ(result.err, "");
    }

    if (GetParam().sound) {
      EXPECT_EQ(result.status, 0);
      EXPECT_NE(result.out.find(operation.sound_output), std::string::npos) << result.out;
    }

    const Bytes after = machine.image_bytes();
    ASSERT_EQ(after.size(), hostile.size());
    int reported = 0;
    for (std::uint32_t linear = 0; linear < after.size(); ++linear) {
      if (after[linear] == hostile[linear] || may_change(linear, area, engine_psp)) continue;
      ADD_FAILURE() << "image byte " << std::hex << linear << "h changed";
      if (++reported == 4) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileImage, ::testing::ValuesIn(kHostile),
                         testing::case_name<Hostile>);

}  // namespace
}  // namespace farlim
