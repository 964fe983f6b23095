// Save through the control program on the host platform: "/s" and menu choice 3 over real
// files in a temporary directory, with disk full from RLIMIT_FSIZE and the host's fault switches.
#include "files/save.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/definition_area.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/file_size_limit.h"

namespace farlim {
namespace {

using testing::MachineFixture;
using testing::Outcome;
using testing::RunOptions;

using Bytes = std::vector<std::uint8_t>;

constexpr Segment kDefs = placement::kDefsSegment;
constexpr Segment kFcbSegment = placement::kEnginePsp;
constexpr Offset kSlotA = 0x00C2;   // 'a', character code 61h
constexpr Offset kSlotB = 0x00C4;   // 'b'
constexpr Offset kSlotC = 0x00C6;   // 'c'
constexpr Offset kSlotF1 = 0x0276;  // F1, scan code 3Bh
const std::string kEnter = "\r";
const std::string kToMenu = "- please hit any key to return to menu";

// The file of the worked example: only 'a' defined, as the keys b and c.
Bytes worked_example() {
  Bytes file(0x030A, 0);
  file[0] = file[1] = 0xFF;
  file[kSlotA] = 0x0A;
  file[kSlotA + 1] = 0x03;
  for (int byte : {0x62, 0x30, 0x63, 0x2E, 0xFF, 0xFF}) file.push_back(static_cast<std::uint8_t>(byte));
  return file;
}

// A key definition file as save must write it: definitions in slot order from 030Ah.
Bytes key_file(const std::map<Offset, std::vector<KeyWord>>& definitions) {
  Bytes file(0x030A, 0);
  file[0] = file[1] = 0xFF;
  for (const auto& [slot, words] : definitions) {
    file[slot] = static_cast<std::uint8_t>(file.size() & 0xFF);
    file[slot + 1] = static_cast<std::uint8_t>(file.size() >> 8);
    for (KeyWord word : words) {
      file.push_back(static_cast<std::uint8_t>(word & 0xFF));
      file.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    file.push_back(0xFF);
    file.push_back(0xFF);
  }
  return file;
}

using testing::FileSizeLimit;

struct Faults {
  bool write = false;
  bool close = false;
  std::optional<rlim_t> file_size_limit;
};

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override { machine.load_engine(); }

  // Lays words from 030Ah on, points slots at offsets in the area and rebuilds the free area.
  void lay_area(const std::vector<KeyWord>& words, const std::map<Offset, Offset>& slots,
                std::uint16_t free_words = placement::kDefaultFreeWords) {
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    block.set_word(engine_field::free_words, free_words);
    Offset at = kSlotTableEnd;
    for (KeyWord word : words) {
      image.write_word(kDefs, at, word);
      at += 2;
    }
    for (const auto& [slot, definition] : slots) image.write_word(kDefs, slot, definition);
    block.set_word(engine_field::data_end, at);
    rebuild_free_area(block);
  }

  void lay_example() { lay_area({0x3062, 0x2E63, kDefinitionEnd}, {{kSlotA, 0x030A}}); }

  Outcome run(const std::vector<std::string>& arguments, const std::string& keys,
              Faults faults = {}) {
    RunOptions options;
    options.arguments = arguments;
    options.keys = keys;
    return machine.run(options, [&](HostPlatform& host) {
      host.faults().fail_next_write = faults.write;
      host.faults().fail_next_close = faults.close;
      std::optional<FileSizeLimit> limit;
      if (faults.file_size_limit) limit.emplace(*faults.file_size_limit);
      run_control_program(host);
    });
  }

  std::optional<Bytes> file(const std::string& name) const {
    std::ifstream in(machine.dir() / name, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void write_file(const std::string& name, const std::string& content) const {
    std::ofstream(machine.dir() / name, std::ios::binary) << content;
  }
  // Every entry of the directory but the fixture's own files.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(machine.dir())) {
      const std::string name = entry.path().filename().string();
      if (name != "machine" && name != ".keys" && name != ".output") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The definition area up to area_end and the engine block.
  Bytes engine_memory() const {
    MachineImage image = machine.image();
    Bytes bytes;
    // From 02h on: caller_psp is the one field that every run writes.
    for (Offset i = 2; i < 0x20; ++i)
      bytes.push_back(image.read_byte(placement::kEngineSegment, i));
    const Offset area_end = machine.block(image).area_end();
    for (Offset i = 0; i < area_end; ++i) bytes.push_back(image.read_byte(kDefs, i));
    return bytes;
  }

  MachineFixture machine;
};

bool ended_normally(const Outcome& outcome) {
  return outcome.end && outcome.end->way == RunEnded::Way::normal;
}

TEST_F(SaveTest, CommandLineSaveWritesTheWorkedExampleByteForByte) {
  lay_example();
  {
    // Transfer fields that an earlier run left in the FCB, beyond the 32 bytes that the command
    // line copies over it: the random record's high word is set to 0 before the writes.
    MachineImage image = machine.image();
    image.write_word(kFcbSegment, kEngineFcbOffset + 0x21, 0x1234);
    image.write_word(kFcbSegment, kEngineFcbOffset + 0x23, 0x0101);
  }
  const Bytes before = engine_memory();
  const Outcome saved = run({"MyKeys.KDF", "/s"}, "");
  EXPECT_TRUE(ended_normally(saved));
  EXPECT_EQ(saved.text_at(0, 2, 11), "File saved ");  // right after the banner
  EXPECT_EQ(saved.screen.cursor, (CursorPosition{10, 2}));
  const std::optional<Bytes> written = file("mykeys.kdf");  // created in lower case
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), 784u);
  EXPECT_EQ(*written, worked_example());
  EXPECT_EQ(engine_memory(), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"mykeys.kdf"});
}

TEST_F(SaveTest, MenuSaveOfAnEmptyAreaWritesTheTableAlone) {
  // An existing file of that name (found ignoring case) is emptied and written anew.
  write_file("EMPTY.KDF", std::string(5000, 'x'));
  const Outcome saved = run({}, "3empty.kdf" + kEnter);  // input ends at the success key wait
  EXPECT_EQ(saved.end->way, RunEnded::Way::input_ended);
  EXPECT_EQ(saved.text_at(20, 12, 29), "Please enter file to be saved");
  EXPECT_EQ(saved.text_at(50, 12, 14), "empty.kdf     ");
  EXPECT_EQ(saved.row(24), std::string(20, ' ') + "File saved  " + kToMenu + std::string(10, ' '));
  EXPECT_EQ(file("EMPTY.KDF"), key_file({}));
  EXPECT_EQ(file("EMPTY.KDF")->size(), 778u);
  EXPECT_EQ(entries(), std::vector<std::string>{"EMPTY.KDF"});

  // The key returns to the menu.
  const Outcome back = run({}, "3" + kEnter + "xr");
  EXPECT_TRUE(ended_normally(back));
  EXPECT_EQ(back.text_at(20, 8, 13), "3 - Save file");
}

TEST_F(SaveTest, SharedDefinitionsAreWrittenOncePerSlotAndOthersNotAtAll) {
  // 030Ah: a definition shared by 'b' and F1; 030Eh: one no slot refers to; 0312h: an empty
  // one for 'c'; 0314h: the definition of 'a'.
  lay_area({0x1E61, kDefinitionEnd, 0x1234, kDefinitionEnd, kDefinitionEnd, 0x3062, 0x2E63,
            kDefinitionEnd},
           {{kSlotB, 0x030A}, {kSlotF1, 0x030A}, {kSlotC, 0x0312}, {kSlotA, 0x0314}});
  run({"shared", "/s"}, "");
  EXPECT_EQ(file("shared"),
            key_file({{kSlotA, {0x3062, 0x2E63}}, {kSlotB, {0x1E61}}, {kSlotF1, {0x1E61}}}));
}

TEST_F(SaveTest, DefinitionsAreReadOnlyInsideTheArea) {
  // 'a' has no definition end before the area end: what lies in the area is written and a
  // definition end after it; the words past the area end (a plausible end) are not read.
  // 'b' points past the area end: it is not saved.
  lay_area({0x1E61, 0x1E62}, {{kSlotA, 0x030A}, {kSlotB, 0x0400}}, 2);
  MachineImage image = machine.image();
  const Offset area_end = machine.block(image).area_end();
  image.write_word(kDefs, area_end, 0x1234);
  image.write_word(kDefs, area_end + 2, kDefinitionEnd);
  image.write_word(kDefs, 0x0400, 0x1E63);
  image.write_word(kDefs, 0x0402, kDefinitionEnd);
  ASSERT_LT(area_end, 0x0400);
  std::vector<KeyWord> in_area;
  for (Offset at = 0x030A; at < area_end; at += 2) in_area.push_back(image.read_word(kDefs, at));
  ASSERT_EQ(in_area.back(), kAreaEndMarker);

  const Outcome saved = run({"bounded", "/s"}, "");
  EXPECT_EQ(saved.text_at(0, 2, 10), "File saved");
  EXPECT_EQ(file("bounded"), key_file({{kSlotA, in_area}}));
}

TEST_F(SaveTest, AFileThatWouldOutgrowItsOffsetsIsInsufficientSpace) {
  // One definition of 200 bytes shared by every slot: 388 copies would pass 64 KB.
  std::vector<KeyWord> words(99, 0x1E61);
  words.push_back(kDefinitionEnd);
  std::map<Offset, Offset> slots;
  for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2) slots[slot] = 0x030A;
  lay_area(words, slots);
  write_file("big", "old");
  const Outcome refused = run({"big", "/s"}, "x");
  EXPECT_TRUE(ended_normally(refused));
  EXPECT_EQ(refused.text_at(17, 20, static_cast<int>(22 + kToMenu.size())), "INSUFFICIENT SPACE    " + kToMenu);
  EXPECT_EQ(refused.row(2).find("File saved"), std::string::npos);
  EXPECT_EQ(file("big"), Bytes({'o', 'l', 'd'}));
  EXPECT_EQ(entries(), std::vector<std::string>{"big"});
}

TEST_F(SaveTest, CommandLineOpenErrorShowsTheDialogAndEnterRetriesTheSameFile) {
  lay_example();
  std::filesystem::create_directory(machine.dir() / "keys.kdf");  // create cannot replace it
  // Enter at once tries keys.kdf again; then another name, which keeps the extension.
  const Outcome outcome = run({"keys.kdf", "/s"}, kEnter + "other" + kEnter);
  EXPECT_TRUE(ended_normally(outcome));
  EXPECT_EQ(file("other.kdf"), worked_example());
  // After the dialog: a cleared screen, a new line, then "File saved".
  EXPECT_EQ(outcome.row(13), "File saved" + std::string(70, ' '));
  for (int row = 0; row < 25; ++row) {
    if (row != 13) {
      EXPECT_EQ(outcome.row(row), std::string(80, ' ')) << row;
    }
  }

  // The dialog as it stood: the field blank (the name lies in the FCB), the error under it.
  const Outcome shown = run({"keys.kdf", "/s"}, kEnter);
  EXPECT_EQ(shown.end->way, RunEnded::Way::input_ended);
  EXPECT_EQ(shown.text_at(20, 12, 44), "Please enter file to be saved " + std::string(14, ' '));
  EXPECT_EQ(shown.text_at(20, 20, 10), "OPEN ERROR");
  EXPECT_EQ(shown.row(0), std::string(80, ' '));  // the banner is cleared away
  EXPECT_EQ(shown.screen.cursor, (CursorPosition{50, 12}));
}

TEST_F(SaveTest, TheSlotTableIsBuiltJustBelowTheImage) {
  lay_example();
  {
    MachineImage image = machine.image();
    const std::string name = "KEYS    KDF";
    for (std::size_t i = 0; i < name.size(); ++i)
      image.write_byte(kFcbSegment, static_cast<Offset>(kEngineFcbOffset + 1 + i), name[i]);
  }
  Bytes below_image;
  machine.run({}, [&](HostPlatform& host) {
    DialogState state;
    const Segment image = host.image_segment();
    ASSERT_TRUE(save_definitions(host, EngineBlock(host, placement::kEngineSegment), state,
                                 RequestMode::command_line, image));
    for (Offset i = 0; i < 0x030A; ++i) below_image.push_back(host.read_byte(image - 0x31, i));
  });
  const Bytes example = worked_example();
  EXPECT_EQ(below_image, Bytes(example.begin(), example.begin() + 0x030A));
}

// Fails the second block write of the run. Before the second create it takes 'a''s definition
// out of the area, which is live while the dialog waits.
class SecondDefinitionFails final : public testing::ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  BlockAnswer random_block_write(Segment s, Offset o, std::uint16_t count) override {
    if (++writes_ == 2) host().faults().fail_next_write = true;
    return ForwardingPlatform::random_block_write(s, o, count);
  }
  std::uint8_t create_file(Segment s, Offset o) override {
    if (++creates_ == 2) write_word(kDefs, kSlotA, 0);
    return ForwardingPlatform::create_file(s, o);
  }

 private:
  int writes_ = 0;
  int creates_ = 0;
};

TEST_F(SaveTest, TheCreateAfterAWriteErrorStartsTableAndOffsetsAfresh) {
  lay_area({0x3062, kDefinitionEnd, 0x2E63, kDefinitionEnd}, {{kSlotA, 0x030A}, {kSlotB, 0x030E}});
  RunOptions options;
  options.arguments = {"keys.kdf", "/s"};
  options.keys = kEnter;
  const Outcome saved = machine.run(options, [](HostPlatform& host) {
    SecondDefinitionFails platform(host);
    run_control_program(platform);
  });
  EXPECT_TRUE(ended_normally(saved));
  EXPECT_EQ(saved.text_at(0, 13, 10), "File saved");
  EXPECT_EQ(file("keys.kdf"), key_file({{kSlotB, {0x2E63}}}));
}

TEST_F(SaveTest, WriteErrorsLeadBackToTheCreateWhichStartsAfresh) {
  lay_example();
  write_file("keys.kdf", "old content");
  // The first definition write fails; Enter creates the same file again and writes it whole.
  const Outcome command_line = run({"keys.kdf", "/s"}, kEnter, Faults{true, false, std::nullopt});
  EXPECT_TRUE(ended_normally(command_line));
  EXPECT_EQ(file("keys.kdf"), worked_example());
  EXPECT_EQ(command_line.text_at(0, 13, 10), "File saved");

  const Outcome interactive = run({}, "3keys.kdf" + kEnter, Faults{true, false, std::nullopt});
  EXPECT_EQ(interactive.text_at(20, 20, 11), "WRITE ERROR");
  EXPECT_EQ(interactive.text_at(50, 12, 14), "keys.kdf      ");
  EXPECT_EQ(file("keys.kdf"), worked_example());
}

TEST_F(SaveTest, ADiskThatFillsDuringTheTableWriteIsAWriteError) {
  write_file("full", "old content");
  const Outcome full = run({"full", "/s"}, "", Faults{false, false, 500});
  EXPECT_EQ(full.text_at(20, 20, 11), "WRITE ERROR");
  EXPECT_EQ(full.text_at(17, 20, 19), "   WRITE ERROR     ");  // not INSUFFICIENT SPACE
  EXPECT_EQ(file("full"), Bytes({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'}));
  EXPECT_EQ(entries(), std::vector<std::string>{"full"});
}

TEST_F(SaveTest, ADiskThatFillsDuringADefinitionIsInsufficientSpace) {
  lay_example();
  write_file("keys.kdf", "old content");
  struct Mode {
    std::vector<std::string> arguments;
    std::string keys;
  };
  for (const Mode& mode : {Mode{{"keys.kdf", "/s"}, "x"}, Mode{{}, "3keys.kdf" + kEnter}}) {
    SCOPED_TRACE(mode.keys);
    // Room for the table's place and one key word of the definition.
    const Outcome full = run(mode.arguments, mode.keys, Faults{false, false, 0x030A + 2});
    EXPECT_EQ(full.text_at(17, 20, 19), "INSUFFICIENT SPACE ");
    EXPECT_EQ(full.text_at(39, 20, static_cast<int>(kToMenu.size())), kToMenu);
    EXPECT_EQ(full.text_at(20, 12, 29), "Please enter file to be saved");
    EXPECT_EQ(file("keys.kdf"), Bytes({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'}));
    EXPECT_EQ(entries(), std::vector<std::string>{"keys.kdf"});
  }
  // Command line: the key ends the run without "File saved"; the menu: the key paints it again.
  const Outcome command_line = run({"keys.kdf", "/s"}, "x", Faults{false, false, 0x030C});
  EXPECT_TRUE(ended_normally(command_line));
  EXPECT_EQ(command_line.text_at(17, 20, 19), "INSUFFICIENT SPACE ");
  const Outcome menu = run({}, "3keys.kdf" + kEnter + "xr", Faults{false, false, 0x030C});
  EXPECT_TRUE(ended_normally(menu));
  EXPECT_EQ(menu.text_at(20, 8, 13), "3 - Save file");
  // Without the key the run is still waiting on the error screen.
  const Outcome waiting = run({"keys.kdf", "/s"}, "", Faults{false, false, 0x030C});
  EXPECT_EQ(waiting.end->way, RunEnded::Way::input_ended);
}

TEST_F(SaveTest, ACloseErrorWaitsForAKeyAndKeepsTheOldFile) {
  lay_example();
  write_file("keys.kdf", "old content");
  const Outcome command_line = run({"keys.kdf", "/s"}, "x", Faults{false, true, std::nullopt});
  EXPECT_TRUE(ended_normally(command_line));
  EXPECT_EQ(command_line.text_at(20, 20, 11), "CLOSE ERROR");
  EXPECT_EQ(command_line.text_at(20, 12, 29), "Please enter file to be saved");
  EXPECT_EQ(command_line.row(2).find("File saved"), std::string::npos);

  const Outcome menu = run({}, "3keys.kdf" + kEnter, Faults{false, true, std::nullopt});
  EXPECT_EQ(menu.end->way, RunEnded::Way::input_ended);  // waiting for the key
  EXPECT_EQ(menu.text_at(20, 20, 11), "CLOSE ERROR");
  const Outcome back = run({}, "3keys.kdf" + kEnter + "xr", Faults{false, true, std::nullopt});
  EXPECT_TRUE(ended_normally(back));
  EXPECT_EQ(back.text_at(20, 8, 13), "3 - Save file");
  EXPECT_EQ(file("keys.kdf"), Bytes({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'}));
  EXPECT_EQ(entries(), std::vector<std::string>{"keys.kdf"});
}

}  // namespace
}  // namespace farlim
