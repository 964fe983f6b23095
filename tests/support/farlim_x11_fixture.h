// The fixture of the farlim x11 tests: a display of the test's own with an xterm whose cat
// writes down what reaches it, a machine image with a few definitions, the engine started on
// them, the user's keys typed by xdotool or pressed on the server's own keyboard, and a third
// connection that looks on.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <X11/keysym.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"
#include "tests/support/x_display.h"

namespace farlim::testing {

inline constexpr auto kDeadline = std::chrono::seconds(20);

// The definitions every test starts with.
inline constexpr const char* kDefinitions =
    "F1 = \"abc\" CR\n"
    "^F1 = \"abc\"\n"
    "F2 = F2 \"x\"\n"
    "F3 = é ½ \"z\"\n"
    "F7 = \"seven\"\n";

class FarlimX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.started()) GTEST_SKIP() << "no X server could be started: " << server_.why_not();
    machine_.load_engine();
    load(kDefinitions, "/l");
  }

  std::vector<std::string> environment() const {
    return {"DISPLAY=" + server_.name(), "FARLIM_MACHINE=" + machine_.image_path(),
            "FARLIM_DRIVE_X=" + machine_.dir().string()};
  }

  // The definitions of a text, compiled and given to farlim1 with `action` (/l, /m/o).
  void load(const std::string& text, const std::string& action) {
    { std::ofstream(machine_.dir() / "defs.keys") << text; }
    ASSERT_EQ(run({FARLIM_KEYS_PATH, "compile", (machine_.dir() / "defs.keys").string(), "-o",
                   (machine_.dir() / "DEFS.KDF").string()}).status, 0);
    ASSERT_EQ(run({FARLIM1_PATH, "X:DEFS.KDF", action}).status, 0);
  }

  ProgramResult run(std::vector<std::string> argv, const std::string& input = {}) {
    const std::string program = argv.front();
    argv.erase(argv.begin());
    return run_program(program, argv, environment(), machine_.dir(), input);
  }

  // farlim x11 started, with the grabs in place.
  std::unique_ptr<RunningProgram> start_engine(const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments = {"x11"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    auto engine =
        std::make_unique<RunningProgram>(FARLIM_PATH, arguments, environment(), machine_.dir());
    EXPECT_TRUE(eventually(
        [&] {
          return engine->err_so_far().find("FARLIM serves display " + server_.name()) !=
                     std::string::npos ||
                 !engine->running();
        },
        kDeadline))
        << engine->err_so_far();
    engine_err_ = [running = engine.get()] { return running->err_so_far(); };
    return engine;
  }

  CatTerminal& terminal() {
    if (!terminal_) {
      terminal_ = std::make_unique<CatTerminal>(server_.name(), machine_.dir() / "typed",
                                                machine_.dir());
      EXPECT_TRUE(terminal_->ready()) << "the xterm did not start";
    }
    return *terminal_;
  }

  // The user types with xdotool; exactly `expected` reaches the terminal.
  void expect_typed(const std::vector<std::string>& keys, const std::string& expected) {
    std::string typed;
    for (const std::string& key : keys) typed += key + " ";
    SCOPED_TRACE("typed: " + typed);
    expect_reaching([&] { terminal().xdotool(keys, machine_.dir()); }, expected);
  }
  // The user does something (presses keys on the server's own keyboard, say); exactly
  // `expected` reaches the terminal after it.
  void expect_reaching(const std::function<void()>& typing, const std::string& expected) {
    const std::string before = terminal().output();
    typing();
    eventually([&] { return terminal().output().size() >= before.size() + expected.size(); },
               kDeadline);
    EXPECT_EQ(terminal().output().substr(before.size()), expected) << engine_err_();
  }
  // What has reached the terminal since `before` was read.
  std::string reached_since(const std::string& before) {
    return terminal().output().substr(before.size());
  }

  // The keyboard of the server itself, as a user's physical keyboard.
  UserKeyboard& keyboard() {
    if (!keyboard_) {
      keyboard_ = std::make_unique<UserKeyboard>(server_.name());
      EXPECT_TRUE(keyboard_->ready()) << "the server has no keyboard of its own";
    }
    return *keyboard_;
  }

  // The display's keyboard map becomes the layout's, as setxkbmap sets it for a desktop.
  void set_layout(const std::string& layout) {
    const ProgramResult result = run_program("/usr/bin/setxkbmap", {"-layout", layout},
                                             {"DISPLAY=" + server_.name()}, machine_.dir());
    ASSERT_EQ(result.status, 0) << result.err;
  }

  // What the engine said, for a failure's message.
  std::function<std::string()> engine_err_ = [] { return std::string(); };
  bool grab_comes(KeySym keysym, bool grabbed = true) {
    return eventually([&] { return probe_.engine_grabs(keysym) == grabbed; }, kDeadline);
  }

  MachineFixture machine_;
  XServer server_;
  std::unique_ptr<XProbe> probe_holder_ = std::make_unique<XProbe>(server_.name());
  XProbe& probe_ = *probe_holder_;
  std::unique_ptr<CatTerminal> terminal_;
  std::unique_ptr<UserKeyboard> keyboard_;
};

// Whether the process is stopped (by a signal of job control), as /proc tells.
inline bool stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t after_name = line.rfind(')');
  return after_name != std::string::npos && after_name + 2 < line.size() &&
         line[after_name + 2] == 'T';
}


}  // namespace farlim::testing
