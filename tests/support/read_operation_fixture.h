// Load and merge as the user starts them, over one machine: each operation's option, menu choice
// and screens, the runs that start it, and the engine's memory taken whole, so that a refusal
// can be shown to have changed nothing. The load, merge and shared tests all stand on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/definition_area.h"
#include "engine/engine_block.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/key_files.h"
#include "tests/support/machine_fixture.h"

namespace farlim::testing {

using PlacedTexts = std::vector<std::pair<CursorPosition, std::string_view>>;

inline constexpr std::string_view kHitAnyKey = "Please hit any key to return to menu              ";
inline constexpr std::string_view kTerminate = "- Program will terminate to set new load address";
inline constexpr std::string_view kInvalidKeyFile = "INVALID KEY DEFINITION FILE - PLEASE REENTER";

// What tells load and merge apart to a test that runs both.
struct ReadOperation {
  const char* name;
  const char* option;  // on the command line
  char menu_choice;
  CursorPosition menu_line_at;  // its line of the menu, which shows that the menu is back
  std::string_view menu_line;
  CursorPosition prompt_at;
  std::string_view prompt;
  CursorPosition field_at;
  PlacedTexts open_error;
  std::string_view success;  // the success text, at the cursor or at (30, 17)
  bool asks;                 // merge asks whether to replace, once the file's table passed
  bool replaces_all;         // load puts the file in place of every definition
  // The size of a file with which the area's data ends at new_data_end.
  std::size_t (*file_size_for)(const EngineBlock& block, std::uint32_t new_data_end);
  friend std::ostream& operator<<(std::ostream& out, const ReadOperation& op) {
    return out << op.name;
  }
};

inline const ReadOperation load_operation{
    "load",
    "/l",
    '4',
    {20, 10},
    "4 - Load file",
    {20, 12},
    "Please enter file to be loaded",
    {51, 12},
    {{{30, 16}, "OPEN ERROR"},
     {{17, 18}, "Please check that your file name is correct and"},
     {{17, 20}, "that the file actually exists on your disk"}},
    "File loaded ",
    false,
    true,
    [](const EngineBlock&, std::uint32_t new_data_end) -> std::size_t { return new_data_end; },
};

inline const ReadOperation merge_operation{
    "merge",
    "/m",
    '5',
    {20, 12},
    "5 - Merge file",
    {20, 10},
    "Please enter file to be merged:",
    {52, 10},
    {{{30, 15}, "OPEN ERROR"},
     {{17, 17}, "Please check that your file name is correct and"},
     {{17, 19}, "that the file actually exists on your disk"}},
    "File merged ",
    true,
    false,
    [](const EngineBlock& block, std::uint32_t new_data_end) -> std::size_t {
      return new_data_end - block.data_end() + kSlotTableEnd;
    },
};

inline bool ended(const Outcome& outcome, RunEnded::Way way) {
  return outcome.end && outcome.end->way == way;
}

class ReadOperationTest : public ::testing::Test {
 protected:
  void SetUp() override { machine.load_engine(); }

  void write(const std::string& name, const Bytes& bytes) {
    write_file(machine.dir() / name, bytes);
  }
  Outcome run(const std::vector<std::string>& arguments, const std::string& keys = "",
              const std::string& dos = "5.00") {
    return machine.run({arguments, keys, dos, {}});
  }
  // The operation from the command line, on the named file.
  Outcome command_line(const ReadOperation& op, const std::string& name,
                       const std::string& keys = "", const std::string& dos = "5.00") {
    return run({name, op.option}, keys, dos);
  }
  // The operation's menu choice, then the keys.
  Outcome menu(const ReadOperation& op, const std::string& keys,
               const std::string& dos = "5.00") {
    return run({}, op.menu_choice + keys, dos);
  }
  // The operation on the file "file", from the menu (the keys follow the menu choice) or from
  // the command line, with one of the host's fault switches armed at the call-th read or close.
  Outcome run_with_fault(const ReadOperation& op, bool from_menu, FaultAtCall::Fault fault,
                         int call, const std::string& keys) {
    const std::vector<std::string> arguments =
        from_menu ? std::vector<std::string>{} : std::vector<std::string>{"file", op.option};
    const std::string all_keys = from_menu ? op.menu_choice + keys : keys;
    return machine.run({arguments, all_keys, "5.00", {}}, [&](HostPlatform& host) {
      FaultAtCall faulty(host, fault, call);
      run_control_program(faulty);
    });
  }

  EngineMemory memory() {
    MachineImage image = machine.image();
    return engine_memory(machine.block(image));
  }
  template <typename F>
  auto with_block(F f) {
    return machine.with_block(f);
  }
  // A refused file: the operation's dialog with the message under it, the user back at the
  // start of its field, and the engine's memory as it was.
  void expect_refusal(const ReadOperation& op, const Outcome& run, const PlacedTexts& texts,
                      const EngineMemory& before) {
    ASSERT_TRUE(ended(run, RunEnded::Way::input_ended));
    EXPECT_EQ(run.text_at(op.prompt_at.column, op.prompt_at.row,
                          static_cast<int>(op.prompt.size())),
              op.prompt);
    for (const auto& [at, text] : texts)
      EXPECT_EQ(run.text_at(at.column, at.row, static_cast<int>(text.size())), text);
    EXPECT_EQ(run.screen.cursor, op.field_at);
    EXPECT_EQ(difference(memory(), before), "");
  }

  // The area as "/c" leaves it: no definitions, default_free_words filler words.
  void clear_area() {
    with_block([](EngineBlock block) {
      block.set_word(engine_field::free_words, block.default_free_words());
      clear_definitions(block);
    });
  }

  MachineFixture machine;
};

}  // namespace farlim::testing
