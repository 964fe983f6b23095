// Load on the host platform with real files, where it differs from merge: "/l" and menu
// choice 4 put the file in place of every definition, its own refusals, a DOS 1.x area that
// shrinks, and every file that save writes. What load and merge share is in load_merge_test.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/definition_area.h"
#include "tests/support/read_operation_fixture.h"

namespace farlim {
namespace {

using testing::Bytes;
using testing::Definition;
using testing::key_a;
using testing::key_b;
using testing::key_c;
using testing::key_d;
using testing::key_e;
using testing::key_file;
using testing::key_file_of_size;
using testing::slot;
using testing::ended;
using testing::kHitAnyKey;
using testing::kTerminate;

class Load : public testing::ReadOperationTest {
 protected:
  testing::Outcome command_line(const std::string& name, const std::string& keys = "",
                                const std::string& dos = "5.00") {
    return ReadOperationTest::command_line(testing::load_operation, name, keys, dos);
  }
  testing::Outcome menu(const std::string& keys, const std::string& dos = "5.00") {
    return ReadOperationTest::menu(testing::load_operation, keys, dos);
  }
};

TEST_F(Load, CommandLineLoadPutsTheFileInPlaceOfTheDefinitions) {
  with_block([](EngineBlock block) { testing::define(block, key_d, {key_e, key_e}); });
  const std::uint16_t area_end = with_block([](EngineBlock b) { return b.area_end(); });
  const Bytes file = key_file({{key_a, {key_b, key_c}}});
  ASSERT_EQ(file.size(), 784u);
  write("keys", file);

  const testing::Outcome run = command_line("keys");
  ASSERT_TRUE(ended(run, RunEnded::Way::normal));
  EXPECT_EQ(run.text_at(0, 2, 13), "File loaded  ");
  EXPECT_EQ(run.screen.cursor, (CursorPosition{12, 2}));

  with_block([&](EngineBlock block) {
    EXPECT_EQ(testing::area_bytes(block, 0, 784), file);
    EXPECT_EQ(block.data_end(), 784);
    EXPECT_EQ(block.area_end(), area_end);  // the room went to the free area
    EXPECT_EQ(block.free_words(), (area_end - 784) / 2 - 1);
    EXPECT_EQ(block.memory().read_word(block.defs_segment(), 784), kFiller);
    EXPECT_EQ(block.memory().read_word(block.defs_segment(), area_end - 2), kAreaEndMarker);
    EXPECT_EQ(block.byte(engine_field::area_rebuilt), 0xFF);
    EXPECT_EQ(testing::definition_of(block, key_a), (Definition{key_b, key_c}));
    EXPECT_TRUE(testing::definition_of(block, key_d).empty());
  });
}

TEST_F(Load, InteractiveLoadShowsItsSuccessAndWaitsForAKey) {
  write("keys", key_file({{key_a, {key_b}}}));
  // Input ends at the success screen's key wait.
  const testing::Outcome shown = menu("KEYS\r");
  ASSERT_TRUE(ended(shown, RunEnded::Way::input_ended));
  EXPECT_EQ(shown.text_at(20, 12, 30), "Please enter file to be loaded");
  EXPECT_EQ(shown.text_at(51, 12, 14), "KEYS          ");
  EXPECT_EQ(shown.text_at(20, 14, 20), "Use \"stop\" to return");
  EXPECT_EQ(shown.text_at(30, 17, 12), "File loaded ");
  EXPECT_EQ(shown.text_at(17, 19, 50), kHitAnyKey);
  EXPECT_EQ(with_block([](EngineBlock b) { return testing::definition_of(b, key_a); }),
            (Definition{key_b}));

  // A key returns to the menu.
  const testing::Outcome back = menu("KEYS\rxr");
  ASSERT_TRUE(ended(back, RunEnded::Way::normal));
  EXPECT_EQ(back.text_at(20, 10, 13), "4 - Load file");
}

TEST_F(Load, FileWithoutDefinitionsEmptiesTheTable) {
  with_block([](EngineBlock block) { testing::define(block, key_d, {key_e}); });
  const std::uint16_t area_end = with_block([](EngineBlock b) { return b.area_end(); });
  write("empty", key_file({}));
  ASSERT_TRUE(ended(command_line("empty"), RunEnded::Way::normal));
  with_block([&](EngineBlock block) {
    EXPECT_EQ(block.data_end(), kSlotTableEnd);
    EXPECT_EQ(block.area_end(), area_end);
    EXPECT_EQ(next_defined_slot(block.memory(), block.defs_segment(), 0), kSlotTableEnd);
  });
}

// The refusals that are load's own: its header test takes the whole word, and a file must hold
// its whole table; from the command line and from the menu, the load dialog with the message
// under it, the user back in the field, and the engine's memory exactly as it was.
TEST_F(Load, RefusalsShowTheDialogAndChangeNothing) {
  Bytes short_file = key_file({});  // a bare header: the free area would cover the table
  short_file.resize(500);
  Bytes slot_in_table = key_file({{key_a, {key_b}}});
  testing::put_word(slot_in_table, slot(key_d), 0x0100);
  Bytes not_header = key_file({{key_a, {key_b}}});
  not_header[1] = 0xFE;

  const std::string_view invalid = testing::kInvalidKeyFile;
  struct Case {
    const char* what;
    Bytes file;
    testing::PlacedTexts texts;
  };
  const std::vector<Case> cases = {
      {"one byte", {0xFF}, {{{20, 20}, "READ ERROR"}}},
      {"header FF FE", not_header, {{{20, 20}, invalid}}},
      {"shorter than the table", short_file, {{{20, 20}, invalid}}},
      {"slot inside the table", slot_in_table, {{{20, 20}, invalid}}},
  };
  with_block([](EngineBlock block) {
    testing::define(block, key_d, {key_e});
    block.set_byte(engine_field::area_rebuilt, 0);  // so that a rebuild would show
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write("file", c.file);
    const testing::EngineMemory before = memory();
    // Input ends in the dialog's field after the message.
    expect_refusal(testing::load_operation, command_line("file"), c.texts, before);
    expect_refusal(testing::load_operation, menu("FILE\r"), c.texts, before);
  }
}

// DOS 1.x: the free area keeps its words and moves with data_end, so a smaller file shrinks the
// area; nothing more becomes resident.
TEST_F(Load, Dos1SmallerFileShrinksTheArea) {
  const auto [old_area_end, free_words, distance] = with_block([](EngineBlock b) {
    return std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>{
        b.area_end(), b.free_words(), (b.defs_segment() - b.engine_psp()) * 16u};
  });
  const std::size_t size = old_area_end + 10000;
  write("big", key_file_of_size(size));
  ASSERT_TRUE(ended(command_line("big", "", "1.10"), RunEnded::Way::through_engine));
  const std::uint32_t big_area_end = static_cast<std::uint32_t>(size) + 2 * free_words + 2;

  const Bytes small = key_file({{key_a, {key_b}}});
  write("small", small);
  const testing::Outcome menu_run = menu("SMALL\r", "1.10");
  ASSERT_TRUE(ended(menu_run, RunEnded::Way::through_engine));
  EXPECT_EQ(menu_run.end->handed_over, 0);
  EXPECT_EQ(menu_run.text_at(30, 17, 12), "File loaded ");
  EXPECT_EQ(menu_run.text_at(17, 19, 48), kTerminate);
  with_block([&](EngineBlock block) {
    EXPECT_EQ(block.area_end(), small.size() + 2 * free_words + 2);
    EXPECT_EQ(block.word(engine_field::resident_bytes), distance + big_area_end);
  });
}

// A file shorter than its table is refused after its room test, and the close before the
// refusal can fail too.
TEST_F(Load, CloseOfAFileShorterThanItsTableFails) {
  Bytes short_file = key_file({{key_a, {key_b, key_c}}});
  short_file.resize(600);
  write("file", short_file);
  with_block([](EngineBlock block) { testing::define(block, key_d, {key_e}); });
  for (const bool from_menu : {false, true}) {
    SCOPED_TRACE(from_menu ? "menu" : "command line");
    with_block([](EngineBlock block) { block.set_byte(engine_field::area_rebuilt, 0); });
    const testing::EngineMemory before = memory();
    const testing::Outcome failed =
        run_with_fault(testing::load_operation, from_menu,
                       testing::FaultAtCall::Fault::failed_close, 1, from_menu ? "FILE\r" : "");
    expect_refusal(testing::load_operation, failed, {{{20, 20}, "CLOSE ERROR"}}, before);
  }
}

// Whatever area save writes, load gives back the same definitions: shared definitions, empty
// ones and unreferenced ones included (the last two come back as no definition).
TEST_F(Load, LoadsEveryFileThatSaveWrote) {
  for (std::uint32_t seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    const std::vector<std::optional<Definition>> built = with_block([&](EngineBlock block) {
      block.set_word(engine_field::free_words, block.default_free_words());
      clear_definitions(block);
      Memory& memory = block.memory();
      const Segment area = block.defs_segment();
      std::vector<Offset> starts;
      for (std::uint32_t n = below(60); n > 0; --n) {
        const Offset slot_offset = static_cast<Offset>(2 + 2 * below(kSlotCount));
        const std::uint32_t kind = below(10);
        if (kind == 0 && !starts.empty()) {  // shares a definition laid before
          memory.write_word(area, slot_offset, starts[below(static_cast<std::uint32_t>(starts.size()))]);
          continue;
        }
        Definition words(below(40));
        for (KeyWord& word : words) word = static_cast<KeyWord>(below(0xFFFF));
        const Offset start = testing::define(block, key_of_slot(slot_offset), words);
        starts.push_back(start);
        if (kind == 1) memory.write_word(area, slot_offset, 0);  // left unreferenced
      }
      return testing::all_definitions(block);
    });
    ASSERT_TRUE(ended(machine.run({{"round", "/s"}, "", "5.00", {}}), RunEnded::Way::normal));
    with_block([](EngineBlock block) {
      clear_definitions(block);
      testing::define(block, key_d, {key_e, key_e, key_e});
    });
    ASSERT_TRUE(ended(command_line("round"), RunEnded::Way::normal));
    with_block([&](EngineBlock block) { EXPECT_EQ(testing::all_definitions(block), built); });
  }
}

}  // namespace
}  // namespace farlim
