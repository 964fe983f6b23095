// Merge on the host platform with real files: "/m", "/m/o" and menu choice 5 with its question,
// every refusal with the engine's memory left as it was, the room test and DOS 1.x growth.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "driver/control_run.h"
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
using testing::key_f1;
using testing::key_file;
using testing::key_file_of_size;
using testing::slot;

constexpr std::string_view kHitAnyKey = "Please hit any key to return to menu              ";
constexpr std::string_view kTerminate = "- Program will terminate to set new load address";
constexpr std::string_view kInvalid = "INVALID KEY DEFINITION FILE - PLEASE REENTER";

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

class Merge : public ::testing::Test {
 protected:
  void SetUp() override { machine.load_engine(); }

  void write(const std::string& name, const Bytes& bytes) {
    testing::write_file(machine.dir() / name, bytes);
  }
  testing::Outcome command_line(const std::vector<std::string>& arguments,
                                const std::string& keys = "", const std::string& dos = "5.00") {
    return machine.run({arguments, keys, dos, {}});
  }
  testing::Outcome menu(const std::string& keys, const std::string& dos = "5.00") {
    return machine.run({{}, "5" + keys, dos, {}});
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
  // 'a' and 'f1' defined in the area; the file defines 'a' and 'd'.
  void lay_both_sides() {
    with_block([](EngineBlock block) {
      testing::define(block, key_a, {key_b});
      testing::define(block, key_f1, {key_e});
    });
    write("more", key_file({{key_a, {key_c, key_c}}, {key_d, {key_e}}}));
  }

  testing::MachineFixture machine;
};

bool ended(const testing::Outcome& outcome, RunEnded::Way way) {
  return outcome.end && outcome.end->way == way;
}

// "/m" keeps a key's own definition, "/m/o" gives it the file's; a key only the file defines is
// taken either way, and the file's whole definitions portion lands after the old data_end.
TEST_F(Merge, CommandLineKeepsOrReplacesDuplicates) {
  for (const char* option : {"/m", "/m/o"}) {
    SCOPED_TRACE(option);
    machine.load_engine();
    with_block([](EngineBlock block) {
      block.set_word(engine_field::free_words, block.default_free_words());
      clear_definitions(block);
    });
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
    machine.load_engine();
    with_block([](EngineBlock block) {
      block.set_word(engine_field::free_words, block.default_free_words());
      clear_definitions(block);
    });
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

// "stop" returns, in the first dialog and in the dialog after a failure, from the menu and from
// the command line, with nothing changed.
TEST_F(Merge, StopReturnsWithNothingChanged) {
  with_block([](EngineBlock block) { testing::define(block, key_d, {key_e}); });
  const testing::EngineMemory before = memory();
  for (const std::string keys : {"stop\r", "NOFILE\rstop\r"}) {
    SCOPED_TRACE(keys);
    const testing::Outcome stopped = menu(keys);
    EXPECT_EQ(stopped.text_at(20, 12, 14), "5 - Merge file");  // the menu again
    EXPECT_EQ(testing::difference(memory(), before), "");
  }
  EXPECT_TRUE(ended(command_line({"nofile", "/m"}, "stop\r"), RunEnded::Way::normal));
  EXPECT_EQ(testing::difference(memory(), before), "");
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

// The room test: data_end plus the definitions portion may reach area_end - 4, not one byte
// more; a file of 64 KB or more is too big whatever its low word. An odd room leaves its last
// byte out: the area ends one byte lower.
TEST_F(Merge, RoomTestBoundaries) {
  with_block([](EngineBlock block) { testing::define(block, key_d, {key_e}); });
  const auto [data_end, area_end] = with_block([](EngineBlock b) {
    return std::pair<std::uint32_t, std::uint32_t>{b.data_end(), b.area_end()};
  });
  const std::size_t fitting = area_end - 4 - data_end + kSlotTableEnd;
  struct Case {
    std::size_t size;
    bool fits;
    std::uint32_t new_area_end = 0;
  };
  for (const Case& c : {Case{fitting, true, area_end}, Case{fitting - 1, true, area_end - 1},
                        Case{fitting + 1, false}, Case{0x10000u + 800u, false}}) {
    SCOPED_TRACE(c.size);
    with_block([](EngineBlock block) {
      block.set_word(engine_field::free_words, block.default_free_words());
      clear_definitions(block);
      testing::define(block, key_d, {key_e});
    });
    write("sized", key_file_of_size(c.size));
    const testing::EngineMemory before = memory();
    const testing::Outcome run = command_line({"sized", "/m"});
    if (c.fits) {
      ASSERT_TRUE(ended(run, RunEnded::Way::normal));
      with_block([&](EngineBlock block) {
        EXPECT_EQ(block.data_end(), data_end + c.size - kSlotTableEnd);
        EXPECT_EQ(block.free_words(), 1);
        EXPECT_EQ(block.area_end(), c.new_area_end);
      });
    } else {
      EXPECT_EQ(run.text_at(20, 20, 20), "FILE TOO BIG TO LOAD");
      EXPECT_EQ(testing::difference(memory(), before), "");
    }
  }
}

// Every refusal, from the command line and from the menu: the merge dialog with the message
// under it, the user back in the field, and the engine's memory exactly as it was.
TEST_F(Merge, RefusalsShowTheDialogAndChangeNothing) {
  const std::vector<std::pair<CursorPosition, std::string_view>> open_error = {
      {{30, 15}, "OPEN ERROR"},
      {{17, 17}, "Please check that your file name is correct and"},
      {{17, 19}, "that the file actually exists on your disk"}};
  Bytes short_file = key_file({{key_a, {key_b}}});
  short_file.resize(777);
  Bytes not_header = key_file({{key_a, {key_b}}});
  not_header[0] = 0xFE;
  Bytes big_text(20000, 'x');  // no key definition file, and too big: the room test comes first
  const std::size_t area_end = with_block([](EngineBlock b) { return b.area_end(); });
  big_text.resize(area_end + 100, 'x');
  Bytes odd_slot = key_file({{key_a, {key_b, key_c}}});
  testing::put_word(odd_slot, slot(key_a), 0x030B);
  Bytes slot_past_end = key_file({{key_a, {key_b}}});
  testing::put_word(slot_past_end, slot(key_d), static_cast<std::uint16_t>(slot_past_end.size()));
  Bytes no_end = key_file({{key_a, {key_b, key_c}}, {key_d, {key_e}}});
  no_end.resize(no_end.size() - 2);

  struct Case {
    const char* what;
    Bytes file;  // empty: the file is missing
    std::vector<std::pair<CursorPosition, std::string_view>> texts;
  };
  const std::vector<Case> cases = {
      {"missing file", {}, open_error},
      {"shorter than the table", short_file, {{{20, 20}, "READ ERROR"}}},
      {"first byte FE", not_header, {{{20, 20}, kInvalid}}},
      {"large text file", big_text, {{{20, 20}, "FILE TOO BIG TO LOAD"}}},
      {"odd slot", odd_slot, {{{20, 20}, kInvalid}}},
      {"slot past the end", slot_past_end, {{{20, 20}, kInvalid}}},
      {"definition without its end", no_end, {{{20, 20}, kInvalid}}},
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
    // The menu's question comes only after the file's table passed; 'n' answers it where asked.
    for (const testing::Outcome& run : {command_line({"file", "/m/o"}), menu("FILE\rn")}) {
      ASSERT_TRUE(ended(run, RunEnded::Way::input_ended));
      EXPECT_EQ(run.text_at(20, 10, 31), "Please enter file to be merged:");
      for (const auto& [at, text] : c.texts)
        EXPECT_EQ(run.text_at(at.column, at.row, static_cast<int>(text.size())), text);
      EXPECT_EQ(testing::difference(memory(), before), "");
    }
  }
}

// DOS 1.x: no room test; the free area keeps its words after the new data_end, so the area
// grows by the definitions portion, and the run ends through the engine.
TEST_F(Merge, Dos1GrowsTheAreaAndEndsThroughTheEngine) {
  with_block([](EngineBlock block) { testing::define(block, key_d, {key_e}); });
  const auto [data_end, area_end, resident, distance] = with_block([](EngineBlock b) {
    return std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>{
        b.data_end(), b.area_end(), b.word(engine_field::resident_bytes),
        (b.defs_segment() - b.engine_psp()) * 16u};
  });
  const std::size_t size = area_end + 5000;
  write("big", key_file_of_size(size));
  const std::uint32_t portion = static_cast<std::uint32_t>(size - kSlotTableEnd);

  const testing::Outcome run = menu("BIG\rn", "1.10");
  ASSERT_TRUE(ended(run, RunEnded::Way::through_engine));
  EXPECT_EQ(run.text_at(30, 17, 12), "File merged ");
  EXPECT_EQ(run.text_at(17, 19, 48), kTerminate);
  with_block([&](EngineBlock block) {
    EXPECT_EQ(block.data_end(), data_end + portion);
    EXPECT_EQ(block.area_end(), area_end + portion);
    EXPECT_EQ(block.word(engine_field::resident_bytes), distance + area_end + portion);
    EXPECT_EQ(testing::definition_of(block, key_a).size(), (size - kSlotTableEnd) / 2 - 1);
  });
  EXPECT_EQ(run.end->handed_over, distance + area_end + portion - resident);

  // Past what grow_resident can keep resident, the file is too big.
  const std::uint32_t room = with_block([](EngineBlock b) {
    return static_cast<std::uint32_t>(largest_resident_area_end(b) - b.area_end());
  });
  write("over", key_file_of_size(kSlotTableEnd + room + 1));
  const testing::EngineMemory before = memory();
  const testing::Outcome over = command_line({"over", "/m"}, "", "1.10");
  EXPECT_EQ(over.text_at(20, 20, 20), "FILE TOO BIG TO LOAD");
  EXPECT_EQ(testing::difference(memory(), before), "");
  write("fits", key_file_of_size(kSlotTableEnd + room));
  ASSERT_TRUE(ended(command_line({"fits", "/m"}, "", "1.10"), RunEnded::Way::through_engine));
  with_block(
      [](EngineBlock block) { EXPECT_EQ(block.area_end(), largest_resident_area_end(block)); });
}

// Failures that only the platform's fault switches cause: the message under the dialog, the
// engine's memory as it was (a short read has written into the area), and a retry of the same
// name that then merges.
TEST_F(Merge, TransferAndCloseFailures) {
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
    bool asked;  // the file passed its table checks, so the menu asks its question
  };
  const Case cases[] = {
      {"table read fails", good, Fault::failed_read, 1, "READ ERROR", false},
      {"definitions read fails", good, Fault::failed_read, 2, "READ ERROR", true},
      {"definitions read comes back short", good, Fault::short_read, 2, "READ ERROR", true},
      {"close after the definitions read", good, Fault::failed_close, 1, "CLOSE ERROR", true},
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
      auto run = [&](const std::string& more_keys) {
        const std::string keys =
            (from_menu ? std::string("5FILE\r") + (c.asked ? "n" : "") : "") + more_keys;
        const std::vector<std::string> arguments =
            from_menu ? std::vector<std::string>{} : std::vector<std::string>{"file", "/m"};
        return machine.run({arguments, keys, "5.00", {}}, [&](HostPlatform& host) {
          testing::FaultAtCall faulty(host, c.fault, c.call);
          run_control_program(faulty);
        });
      };
      const testing::Outcome failed = run("");
      ASSERT_TRUE(ended(failed, RunEnded::Way::input_ended));
      EXPECT_EQ(failed.text_at(20, 10, 31), "Please enter file to be merged:");
      EXPECT_EQ(failed.text_at(20, 20, static_cast<int>(c.message.size())), c.message);
      EXPECT_EQ(testing::difference(memory(), before), "");
      if (&c.file != &good) continue;

      const testing::Outcome retried = run(from_menu ? "\rn" : "\r");
      if (from_menu) {
        EXPECT_EQ(retried.text_at(30, 17, 12), "File merged ");
      } else {
        ASSERT_TRUE(ended(retried, RunEnded::Way::normal));
        EXPECT_NE(retried.screen.cursor.row, 2);  // after a cleared screen and a new line
        EXPECT_EQ(retried.text_at(0, retried.screen.cursor.row, 12), "File merged ");
      }
      with_block([](EngineBlock block) {
        EXPECT_EQ(testing::definition_of(block, key_a), (Definition{key_b, key_c}));
        EXPECT_EQ(testing::definition_of(block, key_d), (Definition{key_e}));
      });
      // Back to the area as it was for the next case.
      with_block([](EngineBlock block) {
        block.set_word(engine_field::free_words, block.default_free_words());
        clear_definitions(block);
        testing::define(block, key_d, {key_e});
      });
    }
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
