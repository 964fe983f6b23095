// `farlim evdev` as interception-tools run it, for its tests: a machine image with a few
// definitions, and the built filter run on record streams, as the user the tests run as, with
// the keyboard layout that a test gives it (us unless it says otherwise).
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_block.h"
#include "platform/machine/machine_image.h"
#include "tests/support/evdev_stream.h"
#include "tests/support/key_files.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace farlim::testing {

inline constexpr KeyWord kEvdevF1 = 0x3B00, kEvdevF3 = 0x3D00, kEvdevF5 = 0x3F00,
                         kEvdevCtrlF1 = 0x5E00, kEvdevAltD = 0x2000, kEvdevCapitalA = 0x1E41,
                         kEvdevEnter = 0x1C0D;

inline Definition with_enter(std::string_view text) {
  Definition words = typed_text(text);
  words.push_back(kEvdevEnter);
  return words;
}

// --user naming the user the tests run as: what root must say, and what anyone else may.
inline std::string own_user_option() {
  const passwd* entry = ::getpwuid(::geteuid());
  return std::string("--user=") + (entry ? entry->pw_name : "root");
}

// A machine image with the engine loaded and F1 defined as "dir" and Enter, Ctrl-F1 as "abc",
// Alt-D as "Dear", the character A as "Zz", and F3 as a code page 437 character, 'a' and NUL.
class FarlimEvdevFixture : public ::testing::Test {
 protected:
  void SetUp() override { lay_machine(); }
  // A fresh image with the definitions above.
  void lay_machine() {
    std::filesystem::remove(fixture_.image_path());
    fixture_.load_engine();
    MachineImage image = fixture_.image();
    EngineBlock block = fixture_.block(image);
    define(block, kEvdevF1, with_enter("dir"));
    define(block, kEvdevCtrlF1, typed_text("abc"));
    define(block, kEvdevAltD, typed_text("Dear"));
    define(block, kEvdevCapitalA, typed_text("Zz"));
    define(block, kEvdevF3, {0x0082, 0x1E61, 0x0000});
  }
  // Defines `key` in the image as it is now.
  void define_now(KeyWord key, const Definition& words) {
    MachineImage image = fixture_.image();
    define(fixture_.block(image), key, words);
  }

  // The layout is the test's alone: no XKB_DEFAULT_ variable, and a keyboard configuration file
  // of its own (none until it writes one), so that the filter types for us unless told
  // otherwise; the dead keys are those of en_US.UTF-8's compose table, as the readers' are.
  std::vector<std::string> layout_environment() const {
    return {"FARLIM_KEYBOARD_CONFIG=" + keyboard_config().string(),
            "XKB_DEFAULT_RULES",
            "XKB_DEFAULT_MODEL",
            "XKB_DEFAULT_LAYOUT",
            "XKB_DEFAULT_VARIANT",
            "XKB_DEFAULT_OPTIONS",
            "LC_ALL=en_US.UTF-8"};
  }
  std::filesystem::path keyboard_config() const { return fixture_.dir() / "keyboard"; }
  // The filter's usual environment, with the entries of `more` in place of those they name.
  std::vector<std::string> environment(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> entries = layout_environment();
    entries.push_back("FARLIM_MACHINE=" + fixture_.image_path());
    const auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (const std::string& entry : more) {
      std::erase_if(entries, [&](const std::string& old) { return name(old) == name(entry); });
      entries.push_back(entry);
    }
    return entries;
  }
  // farlim evdev with its options, as the user the tests run as.
  static std::vector<std::string> arguments(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"evdev", own_user_option()});
    return options;
  }
  ProgramResult filter(std::string_view input, std::vector<std::string> options = {},
                       const std::vector<std::string>& more_environment = {}) {
    return run_program(FARLIM_PATH, arguments(std::move(options)),
                       environment(more_environment), fixture_.dir(), input);
  }
  std::unique_ptr<RunningProgram> start(std::vector<std::string> options = {}) {
    return std::make_unique<RunningProgram>(FARLIM_PATH, arguments(std::move(options)),
                                            environment(), fixture_.dir());
  }
  // The filter started by a shell command: `$FILTER` in it stands for the filter and its options.
  std::unique_ptr<RunningProgram> start_in_shell(const std::string& command) {
    return std::make_unique<RunningProgram>(
        "/bin/sh",
        std::vector<std::string>{"-c", "FILTER=\"$0 evdev $1\"; " + command, FARLIM_PATH,
                                 own_user_option()},
        environment(), fixture_.dir());
  }
  // Waits until the running filter has written `bytes` bytes in all.
  static bool wrote(RunningProgram& running, std::size_t bytes) {
    return eventually([&] { return running.output_so_far().size() >= bytes; });
  }
  // What the US reader reads of the running filter's output so far.
  static std::string typed_so_far(RunningProgram& running) {
    return read_as_us_keyboard(records_of(running.output_so_far())).text;
  }

  MachineFixture fixture_;
};

}  // namespace farlim::testing
