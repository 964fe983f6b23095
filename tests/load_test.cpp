// Load on the host platform with real files: "/l" and menu choice 4, every refusal with the
// engine's memory left as it was, the room test's boundaries and DOS 1.x growth.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <tuple>

#include "engine/definition_area.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/key_files.h"
#include "tests/support/machine_fixture.h"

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

constexpr std::string_view kHitAnyKey = "Please hit any key to return to menu              ";
constexpr std::string_view kTerminate = "- Program will terminate to set new load address";

class Load : public ::testing::Test {
 protected:
  void SetUp() override { machine.load_engine(); }

  void write(const std::string& name, const Bytes& bytes) {
    testing::write_file(machine.dir() / name, bytes);
  }
  testing::Outcome command_line(const std::string& name, const std::string& keys = "",
                                const std::string& dos = "5.00") {
    return machine.run({{name, "/l"}, keys, dos, {}});
  }
  testing::Outcome menu(const std::string& keys, const std::string& dos = "5.00") {
    return machine.run({{}, "4" + keys, dos, {}});
  }
  testing::EngineMemory memory() {
    MachineImage image = machine.image();
    return testing::engine_memory(machine.block(image));
  }
  template <typename F>
  auto with_block(F f) {
    MachineImage image = machine.image();
    return f(machine.block(image));
  }

  testing::MachineFixture machine;
};

bool ended(const testing::Outcome& outcome, RunEnded::Way way) {
  return outcome.end && outcome.end->way == way;
}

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

// The room test: a file of area_end - 4 bytes fits with one filler word; one byte more is too
// big, and so is every larger file, a file of 64 KB or more whatever its low word. An odd room
// leaves its last byte out: the area ends one byte lower.
TEST_F(Load, RoomTestBoundaries) {
  const std::uint16_t area_end = with_block([](EngineBlock b) { return b.area_end(); });
  struct Case {
    std::size_t size;
    bool fits;
    std::uint32_t new_area_end = 0;
  };
  for (const Case& c :
       {Case{area_end - 4u, true, area_end}, Case{area_end - 5u, true, area_end - 1u},
        Case{area_end - 3u, false}, Case{area_end + 1000u, false},
        Case{0x10000u + 800u, false}}) {
    SCOPED_TRACE(c.size);
    machine.load_engine();
    with_block([](EngineBlock block) {
      block.set_word(engine_field::free_words, block.default_free_words());
      clear_definitions(block);
    });
    write("sized", key_file_of_size(c.size));
    const testing::EngineMemory before = memory();
    const testing::Outcome run = command_line("sized");
    if (c.fits) {
      ASSERT_TRUE(ended(run, RunEnded::Way::normal));
      with_block([&](EngineBlock block) {
        EXPECT_EQ(block.free_words(), 1);
        EXPECT_EQ(block.area_end(), c.new_area_end);
        EXPECT_EQ(block.memory().read_word(block.defs_segment(), static_cast<Offset>(c.new_area_end - 4)), kFiller);
        EXPECT_EQ(block.memory().read_word(block.defs_segment(), static_cast<Offset>(c.new_area_end - 2)),
                  kAreaEndMarker);
      });
    } else {
      EXPECT_EQ(run.text_at(20, 20, 20), "FILE TOO BIG TO LOAD");
      EXPECT_EQ(testing::difference(memory(), before), "");
    }
  }
}

// Every refusal, from the command line and from the menu: the load dialog with the message
// under it, the user back in the field, and the engine's memory exactly as it was.
TEST_F(Load, RefusalsShowTheDialogAndChangeNothing) {
  Bytes short_file = key_file({});  // a bare header: the free area would cover the table
  short_file.resize(500);
  Bytes odd_slot = key_file({{key_a, {key_b, key_c}}});
  testing::put_word(odd_slot, slot(key_a), 0x030B);
  Bytes slot_in_table = key_file({{key_a, {key_b}}});
  testing::put_word(slot_in_table, slot(key_d), 0x0100);
  Bytes slot_past_end = key_file({{key_a, {key_b}}});
  testing::put_word(slot_past_end, slot(key_d), static_cast<std::uint16_t>(slot_past_end.size()));
  Bytes no_end = key_file({{key_a, {key_b, key_c}}});
  no_end.resize(no_end.size() - 2);
  Bytes not_header = key_file({{key_a, {key_b}}});
  not_header[1] = 0xFE;

  const std::string_view invalid = "INVALID KEY DEFINITION FILE - PLEASE REENTER";
  const std::vector<std::pair<CursorPosition, std::string_view>> open_error = {
      {{30, 16}, "OPEN ERROR"},
      {{17, 18}, "Please check that your file name is correct and"},
      {{17, 20}, "that the file actually exists on your disk"}};
  struct Case {
    const char* what;
    Bytes file;  // empty: the file is missing
    std::vector<std::pair<CursorPosition, std::string_view>> texts;
  };
  const std::vector<Case> cases = {
      {"missing file", {}, open_error},
      {"one byte", {0xFF}, {{{20, 20}, "READ ERROR"}}},
      {"header FF FE", not_header, {{{20, 20}, invalid}}},
      {"shorter than the table", short_file, {{{20, 20}, invalid}}},
      {"odd slot", odd_slot, {{{20, 20}, invalid}}},
      {"slot inside the table", slot_in_table, {{{20, 20}, invalid}}},
      {"slot past the end", slot_past_end, {{{20, 20}, invalid}}},
      {"definition without its end", no_end, {{{20, 20}, invalid}}},
  };
  with_block([](EngineBlock block) {
    testing::define(block, key_d, {key_e});
    block.set_byte(engine_field::area_rebuilt, 0);  // so that a rebuild would show
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(machine.dir() / "file");
    if (!c.file.empty()) write("file", c.file);
    const testing::EngineMemory before = memory();
    // Input ends in the dialog's field after the message.
    for (const testing::Outcome& run : {command_line("file"), menu("FILE\r")}) {
      ASSERT_TRUE(ended(run, RunEnded::Way::input_ended));
      EXPECT_EQ(run.text_at(20, 12, 30), "Please enter file to be loaded");
      for (const auto& [at, text] : c.texts)
        EXPECT_EQ(run.text_at(at.column, at.row, static_cast<int>(text.size())), text);
      EXPECT_EQ(run.screen.cursor, (CursorPosition{51, 12}));
      EXPECT_EQ(testing::difference(memory(), before), "");
    }
  }
}

TEST_F(Load, InvalidNameAndRetryAfterAFailedOpen) {
  write("keys", key_file({{key_a, {key_b}}}));
  // A wildcard is refused; then the right name loads, after a cleared screen and a new line.
  const testing::Outcome run = command_line("nokeys", "A*\rKEYS\r");
  ASSERT_TRUE(ended(run, RunEnded::Way::normal));
  int row = -1;
  for (int r = 0; r < kScreenRows; ++r)
    if (run.row(r).starts_with("File loaded ")) row = r;
  ASSERT_GE(row, 0);
  for (int r = 0; r < kScreenRows; ++r)
    if (r != row) {
      EXPECT_EQ(run.row(r), std::string(kScreenColumns, ' '));
    }

  for (const testing::Outcome& wildcard : {command_line("nokeys", "A*\r"), menu("A*\r")}) {
    EXPECT_EQ(wildcard.text_at(20, 12, 30), "Please enter file to be loaded");
    EXPECT_EQ(wildcard.text_at(20, 20, 29), "INVALID FILE - PLEASE REENTER");
  }
}

// "stop" returns, in the first dialog and in the dialog after a failure, from the menu and from
// the command line, with nothing changed.
TEST_F(Load, StopReturnsWithNothingChanged) {
  with_block([](EngineBlock block) { testing::define(block, key_d, {key_e}); });
  const testing::EngineMemory before = memory();
  for (const std::string keys : {"stop\r", "NOFILE\rstop\r"}) {
    SCOPED_TRACE(keys);
    const testing::Outcome stopped = menu(keys);
    EXPECT_EQ(stopped.text_at(20, 10, 13), "4 - Load file");  // the menu again
    EXPECT_EQ(testing::difference(memory(), before), "");
  }
  EXPECT_TRUE(ended(command_line("nofile", "stop\r"), RunEnded::Way::normal));
  EXPECT_EQ(testing::difference(memory(), before), "");
}

// DOS 1.x: no room test; the free area keeps its words and moves with data_end, and the run
// ends through the engine with the growth of the resident memory.
TEST_F(Load, Dos1GrowsTheAreaAndEndsThroughTheEngine) {
  const auto [old_area_end, resident, free_words, distance] = with_block([](EngineBlock b) {
    return std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>{
        b.area_end(), b.word(engine_field::resident_bytes), b.free_words(),
        (b.defs_segment() - b.engine_psp()) * 16u};
  });
  const std::size_t size = old_area_end + 10000;
  write("big", key_file_of_size(size));

  const testing::Outcome run = command_line("big", "", "1.10");
  ASSERT_TRUE(ended(run, RunEnded::Way::through_engine));
  EXPECT_EQ(run.text_at(0, 2, 12), "File loaded ");
  const std::uint32_t new_area_end = static_cast<std::uint32_t>(size) + 2 * free_words + 2;
  EXPECT_EQ(run.end->handed_over, distance + new_area_end - resident);
  with_block([&](EngineBlock block) {
    EXPECT_EQ(block.data_end(), size);
    EXPECT_EQ(block.free_words(), free_words);
    EXPECT_EQ(block.area_end(), new_area_end);
    EXPECT_EQ(block.word(engine_field::resident_bytes), distance + new_area_end);
  });

  // A smaller file shrinks the area; nothing more becomes resident.
  const Bytes small = key_file({{key_a, {key_b}}});
  write("small", small);
  const testing::Outcome menu_run = menu("SMALL\r", "1.10");
  ASSERT_TRUE(ended(menu_run, RunEnded::Way::through_engine));
  EXPECT_EQ(menu_run.end->handed_over, 0);
  EXPECT_EQ(menu_run.text_at(30, 17, 12), "File loaded ");
  EXPECT_EQ(menu_run.text_at(17, 19, 48), kTerminate);
  with_block([&](EngineBlock block) {
    EXPECT_EQ(block.area_end(), small.size() + 2 * free_words + 2);
    EXPECT_EQ(block.word(engine_field::resident_bytes), distance + new_area_end);
  });
}

// Under DOS 1.x the area may grow only as far as grow_resident can keep it resident.
TEST_F(Load, Dos1FileThatWouldPassTheResidentLimitIsTooBig) {
  const std::uint32_t largest_file = with_block([](EngineBlock b) {
    return static_cast<std::uint32_t>(largest_resident_area_end(b) - 2 * b.free_words() - 2);
  });
  write("fits", key_file_of_size(largest_file));
  write("over", key_file_of_size(largest_file + 1));
  write("huge", key_file_of_size(0x10000 + 800));
  // Just under 4 GB (sparse): its size with the free area passes 2^32.
  write("giant", key_file({}));
  std::filesystem::resize_file(machine.dir() / "giant", 0x100000000u - 1000);

  for (const char* name : {"over", "huge", "giant"}) {
    SCOPED_TRACE(name);
    const testing::EngineMemory before = memory();
    const testing::Outcome run = command_line(name, "", "1.10");
    EXPECT_EQ(run.text_at(20, 20, 20), "FILE TOO BIG TO LOAD");
    EXPECT_EQ(testing::difference(memory(), before), "");
  }
  const testing::Outcome run = command_line("fits", "", "1.10");
  ASSERT_TRUE(ended(run, RunEnded::Way::through_engine));
  with_block([&](EngineBlock block) {
    EXPECT_EQ(block.area_end(), largest_resident_area_end(block));
    EXPECT_EQ(block.word(engine_field::resident_bytes), 0xFFFF);
  });
}

// Failures that only the platform's fault switches cause: the message under the dialog, the
// engine's memory as it was (a short or failed whole-file read, or a close failing after it,
// has already overwritten the area), and a retry of the same name that then loads.
TEST_F(Load, TransferAndCloseFailures) {
  using Fault = testing::FaultAtCall::Fault;
  with_block([](EngineBlock block) { testing::define(block, key_d, {key_e}); });
  const Bytes good = key_file({{key_a, {key_b, key_c}}});
  Bytes not_header = good;
  not_header[0] = 0x00;
  Bytes short_file = good;
  short_file.resize(600);
  const std::size_t area_end = with_block([](EngineBlock b) { return b.area_end(); });
  const Bytes too_big = key_file_of_size(area_end + 100);
  struct Case {
    const char* what;
    const Bytes& file;
    Fault fault;
    int call;
    std::string_view message;
  };
  const Case cases[] = {
      {"header read fails", good, Fault::failed_read, 1, "READ ERROR"},
      {"whole-file read fails", good, Fault::failed_read, 2, "READ ERROR"},
      {"whole-file read comes back short", good, Fault::short_read, 2, "READ ERROR"},
      {"close after the whole-file read", good, Fault::failed_close, 1, "CLOSE ERROR"},
      {"close after the header test", not_header, Fault::failed_close, 1, "CLOSE ERROR"},
      {"close after the room test", too_big, Fault::failed_close, 1, "CLOSE ERROR"},
      {"close of a file shorter than its table", short_file, Fault::failed_close, 1, "CLOSE ERROR"},
  };
  for (const Case& c : cases) {
    write("file", c.file);
    for (const bool from_menu : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (from_menu ? " (menu)" : " (command line)"));
      // Cleared, so that a rebuild on the way to the message would show.
      with_block([](EngineBlock block) { block.set_byte(engine_field::area_rebuilt, 0); });
      const testing::EngineMemory before = memory();
      auto run = [&](const std::string& more_keys) {
        const std::string keys = (from_menu ? "4FILE\r" : "") + more_keys;
        const std::vector<std::string> arguments =
            from_menu ? std::vector<std::string>{} : std::vector<std::string>{"file", "/l"};
        return machine.run({arguments, keys, "5.00", {}}, [&](HostPlatform& host) {
          testing::FaultAtCall faulty(host, c.fault, c.call);
          run_control_program(faulty);
        });
      };
      const testing::Outcome failed = run("");
      ASSERT_TRUE(ended(failed, RunEnded::Way::input_ended));
      EXPECT_EQ(failed.text_at(20, 12, 30), "Please enter file to be loaded");
      EXPECT_EQ(failed.text_at(20, 20, static_cast<int>(c.message.size())), c.message);
      EXPECT_EQ(testing::difference(memory(), before), "");
      if (&c.file != &good) continue;

      const testing::Outcome retried = run("\r");
      if (from_menu) {
        EXPECT_EQ(retried.text_at(30, 17, 12), "File loaded ");
      } else {
        ASSERT_TRUE(ended(retried, RunEnded::Way::normal));
        EXPECT_NE(retried.screen.cursor.row, 2);  // after a cleared screen and a new line
        EXPECT_EQ(retried.text_at(0, retried.screen.cursor.row, 12), "File loaded ");
      }
      with_block([&](EngineBlock block) {
        EXPECT_EQ(testing::area_bytes(block, 0, static_cast<std::uint32_t>(good.size())), good);
        // Back to the area as it was for the next case.
        block.set_word(engine_field::free_words, block.default_free_words());
        clear_definitions(block);
        testing::define(block, key_d, {key_e});
      });
    }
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
