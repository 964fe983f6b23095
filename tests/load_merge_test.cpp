// What load and merge do alike, written once and run for both on the host platform with real
// files: the stop, the refusals of a broken file, the name test, the room test's boundaries,
// DOS 1.x growth and its limit, and the failures that the platform's fault switches cause.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "engine/definition_area.h"
#include "files/load.h"
#include "files/save.h"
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
using testing::key_file;
using testing::key_file_of_size;
using testing::ReadOperation;
using testing::slot;

class LoadAndMerge : public testing::ReadOperationTest,
                     public ::testing::WithParamInterface<ReadOperation> {
 protected:
  const ReadOperation& op() const { return GetParam(); }
  // The answer to merge's question, where the run comes so far that it is asked.
  std::string answer(bool question_asked) const {
    return op().asks && question_asked ? "n" : "";
  }
  // The keys after the menu choice that name the file "file" in the dialog, and answer.
  std::string name_file_in_menu(bool question_asked) const {
    return "FILE\r" + answer(question_asked);
  }
};

// "stop" returns, in the first dialog and in the dialog after a failure, from the menu and from
// the command line, with nothing changed.
TEST_P(LoadAndMerge, StopReturnsWithNothingChanged) {
  with_block([](EngineBlock block) { testing::define(block, key_d, {key_e}); });
  const testing::EngineMemory before = memory();
  for (const std::string keys : {"stop\r", "NOFILE\rstop\r"}) {
    SCOPED_TRACE(keys);
    const testing::Outcome stopped = menu(op(), keys);
    EXPECT_EQ(stopped.text_at(op().menu_line_at.column, op().menu_line_at.row,
                              static_cast<int>(op().menu_line.size())),
              op().menu_line);  // the menu again
    EXPECT_EQ(testing::difference(memory(), before), "");
  }
  EXPECT_TRUE(ended(command_line(op(), "nofile", "stop\r"), RunEnded::Way::normal));
  EXPECT_EQ(testing::difference(memory(), before), "");
}

// The refusals that both make of the same file, from the command line and from the menu.
TEST_P(LoadAndMerge, RefusalsShowTheDialogAndChangeNothing) {
  Bytes odd_slot = key_file({{key_a, {key_b, key_c}}});
  testing::put_word(odd_slot, slot(key_a), 0x030B);
  Bytes slot_past_end = key_file({{key_a, {key_b}}});
  testing::put_word(slot_past_end, slot(key_d), static_cast<std::uint16_t>(slot_past_end.size()));
  Bytes no_end = key_file({{key_a, {key_b, key_c}}, {key_d, {key_e}}});
  no_end.resize(no_end.size() - 2);

  struct Case {
    const char* what;
    Bytes file;  // empty: the file is missing
    testing::PlacedTexts texts;
    bool table_passes;  // merge has asked its question by then
  };
  const std::vector<Case> cases = {
      {"missing file", {}, op().open_error, false},
      {"odd slot", odd_slot, {{{20, 20}, testing::kInvalidKeyFile}}, false},
      {"slot past the end", slot_past_end, {{{20, 20}, testing::kInvalidKeyFile}}, false},
      {"definition without its end", no_end, {{{20, 20}, testing::kInvalidKeyFile}}, true},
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
    expect_refusal(op(), command_line(op(), "file"), c.texts, before);
    expect_refusal(op(), menu(op(), name_file_in_menu(c.table_passes)), c.texts, before);
  }
}

TEST_P(LoadAndMerge, InvalidNameAndRetryAfterAFailedOpen) {
  write("keys", key_file({{key_a, {key_b}}}));
  // A wildcard is refused; then the right name is taken, after a cleared screen and a new line.
  const testing::Outcome run = command_line(op(), "nokeys", "A*\rKEYS\r");
  ASSERT_TRUE(ended(run, RunEnded::Way::normal));
  int row = -1;
  for (int r = 0; r < kScreenRows; ++r)
    if (run.row(r).starts_with(op().success)) row = r;
  ASSERT_GE(row, 0);
  for (int r = 0; r < kScreenRows; ++r)
    if (r != row) {
      EXPECT_EQ(run.row(r), std::string(kScreenColumns, ' '));
    }

  for (const testing::Outcome& wildcard :
       {command_line(op(), "nokeys", "A*\r"), menu(op(), "A*\r")}) {
    EXPECT_EQ(wildcard.text_at(op().prompt_at.column, op().prompt_at.row,
                               static_cast<int>(op().prompt.size())),
              op().prompt);
    EXPECT_EQ(wildcard.text_at(20, 20, 29), "INVALID FILE - PLEASE REENTER");
  }
}

// The room test, where the file's data would end: up to area_end - 4 it fits, with one filler
// word; one byte more is too big, and so is every larger file, a file of 64 KB or more whatever
// its low word. An odd room leaves its last byte out: the area ends one byte lower.
TEST_P(LoadAndMerge, RoomTestBoundaries) {
  struct Case {
    const char* what;
    std::int64_t past_area_end;  // where the data would end, from area_end
    bool fits;
    std::uint32_t area_end_lower_by = 0;
    std::size_t file_size = 0;  // this size instead, when not 0
  };
  const Case cases[] = {
      {"ends 4 bytes before the area end", -4, true, 0},
      {"ends 5 bytes before the area end", -5, true, 1},
      {"ends 3 bytes before the area end", -3, false},
      {"ends 1000 bytes past the area end", 1000, false},
      {"a file of 64 KB and more", 0, false, 0, 0x10000u + 800u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_area();
    with_block([](EngineBlock block) { testing::define(block, key_d, {key_e}); });
    const auto [area_end, new_data_end, size] = with_block([&](EngineBlock b) {
      const auto data_end = static_cast<std::uint32_t>(b.area_end() + c.past_area_end);
      const std::size_t file_size = c.file_size ? c.file_size : op().file_size_for(b, data_end);
      return std::tuple<std::uint32_t, std::uint32_t, std::size_t>{b.area_end(), data_end,
                                                                    file_size};
    });
    write("sized", key_file_of_size(size));
    const testing::EngineMemory before = memory();
    const testing::Outcome run = command_line(op(), "sized");
    if (c.fits) {
      ASSERT_TRUE(ended(run, RunEnded::Way::normal));
      const std::uint32_t new_area_end = area_end - c.area_end_lower_by;
      with_block([&](EngineBlock block) {
        const Memory& memory = block.memory();
        EXPECT_EQ(block.data_end(), new_data_end);
        EXPECT_EQ(block.free_words(), 1);
        EXPECT_EQ(block.area_end(), new_area_end);
        EXPECT_EQ(memory.read_word(block.defs_segment(), static_cast<Offset>(new_area_end - 4)),
                  kFiller);
        EXPECT_EQ(memory.read_word(block.defs_segment(), static_cast<Offset>(new_area_end - 2)),
                  kAreaEndMarker);
      });
    } else {
      EXPECT_EQ(run.text_at(20, 20, 20), "FILE TOO BIG TO LOAD");
      EXPECT_EQ(testing::difference(memory(), before), "");
    }
  }
}

// DOS 1.x: no room test; the free area keeps its words after the new data end, so the area
// grows with the file, and the run ends through the engine with the growth of the resident
// memory handed over.
TEST_P(LoadAndMerge, Dos1GrowsTheAreaAndEndsThroughTheEngine) {
  for (const bool from_menu : {false, true}) {
    SCOPED_TRACE(from_menu ? "menu" : "command line");
    machine.load_engine();
    with_block([](EngineBlock block) { testing::define(block, key_d, {key_e}); });
    const auto [new_data_end, size, resident, free_words, distance] =
        with_block([&](EngineBlock b) {
          const std::uint32_t data_end = b.area_end() + 10000u;
          return std::tuple<std::uint32_t, std::size_t, std::uint32_t, std::uint32_t,
                            std::uint32_t>{data_end, op().file_size_for(b, data_end),
                                           b.word(engine_field::resident_bytes), b.free_words(),
                                           (b.defs_segment() - b.engine_psp()) * 16u};
        });
    write("big", key_file_of_size(size));

    const testing::Outcome run = from_menu ? menu(op(), "BIG\r" + answer(true), "1.10")
                                           : command_line(op(), "big", "", "1.10");
    ASSERT_TRUE(ended(run, RunEnded::Way::through_engine));
    if (from_menu) {
      EXPECT_EQ(run.text_at(30, 17, 12), op().success);
      EXPECT_EQ(run.text_at(17, 19, 48), testing::kTerminate);
    } else {
      EXPECT_EQ(run.text_at(0, 2, 12), op().success);
    }
    const std::uint32_t new_area_end = new_data_end + 2 * free_words + 2;
    EXPECT_EQ(run.end->handed_over, distance + new_area_end - resident);
    with_block([&](EngineBlock block) {
      EXPECT_EQ(block.data_end(), new_data_end);
      EXPECT_EQ(block.free_words(), free_words);
      EXPECT_EQ(block.area_end(), new_area_end);
      EXPECT_EQ(block.word(engine_field::resident_bytes), distance + new_area_end);
      EXPECT_EQ(testing::definition_of(block, key_a).size(), (size - kSlotTableEnd) / 2 - 1);
    });
  }
}

// Under DOS 1.x the area may grow only as far as grow_resident can keep it resident.
TEST_P(LoadAndMerge, Dos1FileThatWouldPassTheResidentLimitIsTooBig) {
  with_block([](EngineBlock block) { testing::define(block, key_d, {key_e}); });
  const auto [fits, over] = with_block([&](EngineBlock b) {
    const auto largest_data_end =
        static_cast<std::uint32_t>(largest_resident_area_end(b) - 2 * b.free_words() - 2);
    return std::pair{op().file_size_for(b, largest_data_end),
                     op().file_size_for(b, largest_data_end + 1)};
  });
  write("fits", key_file_of_size(fits));
  write("over", key_file_of_size(over));
  write("huge", key_file_of_size(0x10000 + 800));
  // Just under 4 GB (sparse): its size with the free area passes 2^32.
  write("giant", key_file({}));
  std::filesystem::resize_file(machine.dir() / "giant", 0x100000000u - 1000);

  for (const char* name : {"over", "huge", "giant"}) {
    SCOPED_TRACE(name);
    const testing::EngineMemory before = memory();
    const testing::Outcome run = command_line(op(), name, "", "1.10");
    EXPECT_EQ(run.text_at(20, 20, 20), "FILE TOO BIG TO LOAD");
    EXPECT_EQ(testing::difference(memory(), before), "");
  }
  const testing::Outcome run = command_line(op(), "fits", "", "1.10");
  ASSERT_TRUE(ended(run, RunEnded::Way::through_engine));
  with_block([&](EngineBlock block) {
    EXPECT_EQ(block.area_end(), largest_resident_area_end(block));
    EXPECT_EQ(block.word(engine_field::resident_bytes), 0xFFFF);
  });
}

// Failures that only the platform's fault switches cause: the message under the dialog, the
// engine's memory as it was (a short or failed read of the file's data, or a close failing
// after it, has already written into the read buffer), and a retry of the same name that then
// succeeds.
TEST_P(LoadAndMerge, TransferAndCloseFailures) {
  using Fault = testing::FaultAtCall::Fault;
  with_block([](EngineBlock block) { testing::define(block, key_d, {key_e}); });
  const Bytes good = key_file({{key_a, {key_b, key_c}}, {key_d, {key_c}}});
  Bytes not_header = good;
  not_header[0] = 0x00;
  const std::size_t area_end = with_block([](EngineBlock b) { return b.area_end(); });
  const Bytes too_big = key_file_of_size(area_end + 100);
  struct Case {
    const char* what;
    const Bytes& file;
    Fault fault;
    int call;
    std::string_view message;
    bool table_passes;  // merge has asked its question by then
  };
  const Case cases[] = {
      {"the first read (header or table) fails", good, Fault::failed_read, 1, "READ ERROR", false},
      {"the read of the file's data fails", good, Fault::failed_read, 2, "READ ERROR", true},
      {"the read of the file's data comes back short", good, Fault::short_read, 2, "READ ERROR",
       true},
      {"close after the read of the file's data", good, Fault::failed_close, 1, "CLOSE ERROR",
       true},
      {"close after the header test", not_header, Fault::failed_close, 1, "CLOSE ERROR", false},
      {"close after the room test", too_big, Fault::failed_close, 1, "CLOSE ERROR", false},
  };
  for (const Case& c : cases) {
    write("file", c.file);
    for (const bool from_menu : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (from_menu ? " (menu)" : " (command line)"));
      // Cleared, so that a rebuild on the way to the message would show.
      with_block([](EngineBlock block) { block.set_byte(engine_field::area_rebuilt, 0); });
      const testing::EngineMemory before = memory();
      const std::string named = from_menu ? name_file_in_menu(c.table_passes) : "";
      const testing::Outcome failed = run_with_fault(op(), from_menu, c.fault, c.call, named);
      ASSERT_TRUE(ended(failed, RunEnded::Way::input_ended));
      EXPECT_EQ(failed.text_at(op().prompt_at.column, op().prompt_at.row,
                               static_cast<int>(op().prompt.size())),
                op().prompt);
      EXPECT_EQ(failed.text_at(20, 20, static_cast<int>(c.message.size())), c.message);
      EXPECT_EQ(testing::difference(memory(), before), "");
      if (&c.file != &good) continue;

      const std::string retry = from_menu ? "\r" + answer(true) : "\r";
      const testing::Outcome retried =
          run_with_fault(op(), from_menu, c.fault, c.call, named + retry);
      if (from_menu) {
        EXPECT_EQ(retried.text_at(30, 17, 12), op().success);
      } else {
        ASSERT_TRUE(ended(retried, RunEnded::Way::normal));
        EXPECT_NE(retried.screen.cursor.row, 2);  // after a cleared screen and a new line
        EXPECT_EQ(retried.text_at(0, retried.screen.cursor.row, 12), op().success);
      }
      with_block([&](EngineBlock block) {
        EXPECT_EQ(testing::definition_of(block, key_a), (Definition{key_b, key_c}));
        // Load takes the file's d; merge ("/m", or the answer n) keeps the area's own.
        EXPECT_EQ(testing::definition_of(block, key_d),
                  (op().replaces_all ? Definition{key_c} : Definition{key_e}));
        if (op().replaces_all) {
          EXPECT_EQ(testing::area_bytes(block, 0, static_cast<std::uint32_t>(good.size())), good);
        }
      });
      // Back to the area as it was for the next case.
      clear_area();
      with_block([](EngineBlock block) { testing::define(block, key_d, {key_e}); });
    }
  }
}

// The read buffer that load and merge fill, 64 KB from the first paragraph after the PSP, lies
// in the free memory below the image and clear of save's scratch table, on the host's placement
// of the program.
class ReadBuffer : public testing::ReadOperationTest {};

TEST_F(ReadBuffer, StaysClearOfSavesScratchTable) {
  machine.run({{}, "", "5.00", {}}, [](HostPlatform& host) {
    const std::uint32_t buffer_first = read_buffer(host) * 16u;
    const std::uint32_t buffer_end = buffer_first + 0x10000;
    const std::uint32_t scratch_first = scratch_table_segment(host.image_segment()) * 16u;
    const std::uint32_t scratch_end = scratch_first + kSlotTableEnd;
    EXPECT_GE(buffer_first, host.psp_segment() * 16u + 0x100);
    EXPECT_LE(buffer_end, scratch_first);
    EXPECT_LE(scratch_end, host.image_segment() * 16u);
  });
}

INSTANTIATE_TEST_SUITE_P(Operations, LoadAndMerge,
                         ::testing::Values(testing::load_operation, testing::merge_operation),
                         [](const ::testing::TestParamInfo<ReadOperation>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace farlim
