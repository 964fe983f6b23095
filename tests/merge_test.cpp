// Merge on the host platform with real files, where it differs from load: "/m", "/m/o" and
// menu choice 5 with its question, the rules of the slots it takes, its own refusals, and the
// compaction of a save and load after it. What load and merge share is in load_merge_test.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "engine/definition_area.h"
#include "tests/support/read_operation_fixture.h"

namespace farlim {
namespace {

using testing::Bytes;
using testing::Definition;
using testing::ended;
using testing::key_a;
using testing::key_b;
using testing::key_c;
using testing::key_d;
using testing::key_e;
using testing::key_f1;
using testing::key_file;
using testing::kHitAnyKey;
using testing::slot;

// The screen taken each time a character is written without an attribute: that is how merge
// echoes its answer, which the next screen clears away.
class EchoWatch final : public testing::ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  std::vector<ScreenImage> echoes;
  void write_char(std::uint8_t c) override {
    ForwardingPlatform::write_char(c);
    echoes.push_back(host().video().image());
  }
};

class Merge : public testing::ReadOperationTest {
 protected:
  testing::Outcome command_line(const std::vector<std::string>& arguments,
                                const std::string& keys = "", const std::string& dos = "5.00") {
    return run(arguments, keys, dos);
  }
  testing::Outcome menu(const std::string& keys, const std::string& dos = "5.00") {
    return ReadOperationTest::menu(testing::merge_operation, keys, dos);
  }
  // 'a' and 'f1' defined in the area; the file defines 'a' and 'd'.
  void lay_both_sides() {
    machine.lay_definitions({{key_a, {key_b}}, {key_f1, {key_e}}});
    write("more", key_file({{key_a, {key_c, key_c}}, {key_d, {key_e}}}));
  }
};

// "/m" keeps a key's own definition, "/m/o" gives it the file's; a key only the file defines is
// taken either way, and the file's whole definitions portion lands after the old data_end.
TEST_F(Merge, CommandLineKeepsOrReplacesDuplicates) {
  for (const char* option : {"/m", "/m/o"}) {
    SCOPED_TRACE(option);
    clear_area();
    lay_both_sides();
    const auto [old_data_end, area_end] = with_block([](EngineBlock b) {
      return std::pair<std::uint16_t, std::uint16_t>{b.data_end(), b.area_end()};
    });
    const std::uint16_t portion = static_cast<std::uint16_t>(
        testing::read_file(machine.dir() / "more").size() - kSlotTableEnd);

    const testing::Outcome run = command_line({"more", option});
    ASSERT_TRUE(ended(run, RunEnded::Way::normal));
    EXPECT_EQ(run.text_at(0, 2, 13), "File merged  ");
    const bool replace = std::string(option) == "/m/o";
    with_block([&](EngineBlock block) {
      EXPECT_EQ(block.data_end(), old_data_end + portion);
      EXPECT_EQ(block.area_end(), area_end);
      EXPECT_EQ(block.free_words(), (area_end - block.data_end()) / 2 - 1);
      EXPECT_EQ(testing::definition_of(block, key_a),
                (replace ? Definition{key_c, key_c} : Definition{key_b}));
      EXPECT_EQ(testing::definition_of(block, key_d), (Definition{key_e}));
      EXPECT_EQ(testing::definition_of(block, key_f1), (Definition{key_e}));
      for (KeyWord key : {key_a, key_d}) {
        const Offset at = block.memory().read_word(block.defs_segment(), slot(key));
        if (key == key_a && !replace) continue;
        EXPECT_GE(at, old_data_end);
        EXPECT_LT(at, block.data_end());
      }
    });
  }
}

// Only 'y' replaces; every key is an answer, echoed at (41, 15) after the question.
TEST_F(Merge, InteractiveQuestionTakesOnlyLowercaseY) {
  struct Case {
    char answer;
    bool replaces;
  };
  for (const Case& c : {Case{'y', true}, Case{'Y', false}, Case{'n', false}, Case{'\r', false}}) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    clear_area();
    lay_both_sides();
    std::vector<ScreenImage> echoes;
    const std::string keys = std::string("5MORE\r") + c.answer;
    const testing::Outcome run = machine.run({{}, keys, "5.00", {}}, [&](HostPlatform& host) {
      EchoWatch watch(host);
      try {
        run_control_program(watch);
      } catch (...) {
        echoes = watch.echoes;
        throw;
      }
    });
    // Input ends at the success screen's key wait.
    ASSERT_TRUE(ended(run, RunEnded::Way::input_ended));
    EXPECT_EQ(run.text_at(30, 17, 12), "File merged ");
    EXPECT_EQ(run.text_at(17, 19, 50), kHitAnyKey);
    ASSERT_EQ(echoes.size(), 1u);
    const ScreenImage& asked = echoes.front();
    auto text = [&](int column, int row, int length) {
      std::string t;
      for (int i = 0; i < length; ++i) t += static_cast<char>(asked.at(column + i, row).character);
      return t;
    };
    EXPECT_EQ(text(20, 10, 31), "Please enter file to be merged:");
    EXPECT_EQ(text(20, 14, 44), "Do you want to replace duplicate definitions");
    EXPECT_EQ(text(20, 15, 20), "with new ones (y/n)?");
    EXPECT_EQ(asked.at(41, 15).character, static_cast<std::uint8_t>(c.answer));
    EXPECT_EQ(asked.cursor, (CursorPosition{41, 15}));
    with_block([&](EngineBlock block) {
      EXPECT_EQ(testing::definition_of(block, key_a),
                (c.replaces ? Definition{key_c, key_c} : Definition{key_b}));
      EXPECT_EQ(testing::definition_of(block, key_d), (Definition{key_e}));
    });
  }
}

// In both modes a resident slot of FFFFh counts as free, and a file slot whose definition is
// empty is skipped; a resident slot whose definition is empty counts as a definition, kept
// by "/m". The header's second byte is not tested.
TEST_F(Merge, SlotRulesAndTheHeaderByte) {
  for (const char* option : {"/m", "/m/o"}) {
    SCOPED_TRACE(option);
    machine.load_engine();
    with_block([](EngineBlock block) {
      block.memory().write_word(block.defs_segment(), slot(key_b), 0xFFFF);
      testing::define(block, key_c, {key_a});
      testing::define(block, key_d, {});
    });
    const Offset empty_d = with_block(
        [](EngineBlock b) { return b.memory().read_word(b.defs_segment(), slot(key_d)); });
    Bytes file = key_file({{key_b, {key_d}}, {key_c, {}}, {key_d, {key_e}}});
    file[1] = 0x00;
    write("rules", file);
    ASSERT_TRUE(ended(command_line({"rules", option}), RunEnded::Way::normal));
    const bool replace = std::string(option) == "/m/o";
    with_block([&](EngineBlock block) {
      EXPECT_EQ(testing::definition_of(block, key_b), (Definition{key_d}));
      EXPECT_EQ(testing::definition_of(block, key_c), (Definition{key_a}));
      if (replace) {
        EXPECT_EQ(testing::definition_of(block, key_d), (Definition{key_e}));
      } else {
        EXPECT_EQ(block.memory().read_word(block.defs_segment(), slot(key_d)), empty_d);
      }
    });
  }
}

// A file of exactly 778 bytes adds nothing and succeeds.
TEST_F(Merge, FileWithoutDefinitionsAddsNothing) {
  with_block([](EngineBlock block) { testing::define(block, key_a, {key_b}); });
  write("empty", key_file({}));
  const testing::EngineMemory before = memory();
  const testing::Outcome run = command_line({"empty", "/m"});
  ASSERT_TRUE(ended(run, RunEnded::Way::normal));
  EXPECT_EQ(run.text_at(0, 2, 12), "File merged ");
  EXPECT_EQ(testing::difference(memory(), before), "");
}

// The refusals that are merge's own: its table is read before its header byte is tested, and
// its room test comes before either; from "/m/o" and from the menu (where the question never
// comes), the merge dialog with the message under it, the user back in the field, and the
// engine's memory exactly as it was.
TEST_F(Merge, RefusalsShowTheDialogAndChangeNothing) {
  Bytes short_file = key_file({{key_a, {key_b}}});
  short_file.resize(777);
  Bytes not_header = key_file({{key_a, {key_b}}});
  not_header[0] = 0xFE;
  Bytes big_text(20000, 'x');  // no key definition file, and too big: the room test comes first
  const std::size_t area_end = with_block([](EngineBlock b) { return b.area_end(); });
  big_text.resize(area_end + 100, 'x');

  struct Case {
    const char* what;
    Bytes file;
    testing::PlacedTexts texts;
  };
  const std::vector<Case> cases = {
      {"shorter than the table", short_file, {{{20, 20}, "READ ERROR"}}},
      {"first byte FE", not_header, {{{20, 20}, testing::kInvalidKeyFile}}},
      {"large text file", big_text, {{{20, 20}, "FILE TOO BIG TO LOAD"}}},
  };
  with_block([](EngineBlock block) {
    testing::define(block, key_d, {key_e});
    block.set_byte(engine_field::area_rebuilt, 0);  // so that a rebuild would show
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write("file", c.file);
    const testing::EngineMemory before = memory();
    expect_refusal(testing::merge_operation, command_line({"file", "/m/o"}), c.texts, before);
    expect_refusal(testing::merge_operation, menu("FILE\r"), c.texts, before);
  }
}

// A merge that keeps its own definitions leaves the file's copies unreferenced in the area;
// save leaves them out, so save and load compact the area.
TEST_F(Merge, SaveAndLoadAfterAMergeCompactTheArea) {
  lay_both_sides();
  ASSERT_TRUE(ended(command_line({"more", "/m"}), RunEnded::Way::normal));
  const auto [merged_end, definitions] = with_block([](EngineBlock b) {
    return std::pair{b.data_end(), testing::all_definitions(b)};
  });
  ASSERT_TRUE(ended(command_line({"compact", "/s"}), RunEnded::Way::normal));
  ASSERT_TRUE(ended(command_line({"compact", "/l"}), RunEnded::Way::normal));
  with_block([&](EngineBlock block) {
    // a: b; f1: e; d: e; each with its definition end.
    EXPECT_EQ(block.data_end(), kSlotTableEnd + 3 * 4);
    EXPECT_LT(block.data_end(), merged_end);
    EXPECT_EQ(testing::all_definitions(block), definitions);
  });
}

}  // namespace
}  // namespace farlim
