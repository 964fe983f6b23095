// farlim x11 on a real X server: an xterm whose cat writes down what reaches it, the user's keys
// typed by xdotool, the engine's grabs looked at from a third connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <X11/keysym.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/definition_area.h"
#include "platform/machine/machine_image.h"
#include "tests/support/farlim_x11_fixture.h"

namespace farlim {
namespace {

using testing::FarlimX11Test;
using testing::kDeadline;
using testing::RunningProgram;
using testing::XProbe;
using testing::XServer;
using testing::eventually;

TEST_F(FarlimX11Test, ReplacesTheDefinedKeysAndLeavesTheOthers) {
  terminal();
  const auto engine = start_engine();
  // Only the defined keys are grabbed, with each lock (Caps Lock, Num Lock as Mod2), and the
  // engine says so.
  EXPECT_TRUE(probe_.engine_grabs(XK_F1, LockMask | Mod2Mask));
  EXPECT_FALSE(probe_.engine_grabs(XK_F1, ShiftMask));
  EXPECT_TRUE(probe_.grabbed(XK_F1));
  EXPECT_TRUE(probe_.grabbed(XK_F1, LockMask | Mod2Mask));
  EXPECT_TRUE(probe_.grabbed(XK_F1, ControlMask));
  EXPECT_FALSE(probe_.grabbed(XK_F1, ShiftMask));
  EXPECT_FALSE(probe_.grabbed(XK_q));
  EXPECT_FALSE(probe_.grabbed(XK_F4));

  struct Case {
    const char* what;
    std::vector<std::string> keys;
    std::string expected;
  };
  const Case cases[] = {
      {"a defined key", {"key", "F1"}, "abc\r"},
      {"keys without a definition", {"key", "q", "F4", "shift+F1"}, "q\x1bOS\x1b[1;2P"},
      // Each row waits for what it typed: keys typed after a defined key before its definition
      // is under way may reach the application first.
      {"Ctrl held over Ctrl-F1", {"keydown", "ctrl", "key", "F1"}, "abc"},
      {"Ctrl still held after it", {"key", "b", "keyup", "ctrl"}, "\x02"},
      {"a key inside its own definition", {"key", "F2"}, "\x1bOQx"},
      {"characters the US map lacks", {"key", "F3", "F3"}, "é½zé½z"},
      {"Caps Lock on", {"key", "Caps_Lock", "F1"}, "abc\r"},
      {"Caps Lock on, a letter", {"key", "a", "Caps_Lock"}, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_typed(c.keys, c.expected);
  }
  EXPECT_TRUE(engine->running()) << engine->err_so_far();
}

TEST_F(FarlimX11Test, FollowsTheDefinitionsLive) {
  terminal();
  // Another program holds F7, with every lock: told once, left to it.
  probe_.hold(XK_F7, AnyModifier);
  XProbe other(server_.name());
  const auto engine = start_engine();

  ASSERT_EQ(run({FARLIM1_PATH, "/t"}).status, 0);  // off
  EXPECT_TRUE(grab_comes(XK_F1, false));
  expect_typed({"key", "F1"}, "\x1bOP");
  ASSERT_EQ(run({FARLIM1_PATH, "/t"}).status, 0);  // on again
  EXPECT_TRUE(grab_comes(XK_F1));
  expect_typed({"key", "F1"}, "abc\r");

  // A merge by another farlim1: in force once it has ended.
  load("F5 = \"five\"\n", "/m");
  EXPECT_TRUE(grab_comes(XK_F5));
  expect_typed({"key", "F5"}, "five");

  // A change by a process that goes on running, which leaves its trace on the image.
  {
    MachineImage image = machine_.image();
    const KeyWord words[] = {0x1E61};
    ASSERT_TRUE(store_definition(machine_.block(image), 0x4000 /* F6 */, words));
    image.mark_changed();
    EXPECT_TRUE(grab_comes(XK_F6));
    expect_typed({"key", "F6"}, "a");
  }

  // While a farlim1 runs, every key passes as typed.
  {
    RunningProgram farlim1(FARLIM1_PATH, {}, environment(), machine_.dir());
    ASSERT_TRUE(eventually(
        [&] { return machine_.image().control_program_process().has_value(); }, kDeadline));
    expect_typed({"key", "F1", "F5"}, "\x1bOP\x1b[15~");
  }
  EXPECT_TRUE(eventually([&] { return !machine_.image().control_program_process(); }, kDeadline));
  expect_typed({"key", "F1"}, "abc\r");

  // Cleared, a key is no longer grabbed by anyone.
  ASSERT_EQ(run({FARLIM1_PATH, "/c"}).status, 0);
  EXPECT_TRUE(grab_comes(XK_F1, false));
  EXPECT_FALSE(probe_.grabbed(XK_F1));
  expect_typed({"key", "F1"}, "\x1bOP");

  const std::string err = engine->err_so_far();
  const std::string told = "F7 is grabbed by another client";
  EXPECT_NE(err.find(told), std::string::npos) << err;
  EXPECT_EQ(err.find(told), err.rfind(told)) << err;
  EXPECT_TRUE(engine->running()) << err;
}

TEST_F(FarlimX11Test, RecordsADefinitionAsItIsTyped) {
  terminal();
  const auto engine = start_engine();
  probe_.bells();
  // The key to define reaches no application; what is typed after it does, and is recorded.
  expect_typed({"key", "F12", "F6", "l", "s", "Return", "F12"}, "ls\r");
  int bells = 0;
  eventually([&] { return (bells += probe_.bells()) >= 4; }, kDeadline);
  EXPECT_EQ(bells + probe_.bells(), 4);  // one, one, two at the store
  const std::string shown = run({FARLIM_KEYS_PATH, "show"}).out;
  EXPECT_NE(shown.find("F6 = l s CR\n"), std::string::npos) << shown;
  EXPECT_NE(run({FARLIM1_PATH, "/d"}).out.find("F6"), std::string::npos);
  EXPECT_TRUE(grab_comes(XK_F6));
  expect_typed({"key", "F6"}, "ls\r");

  // A key that has a definition types it while recording, and the recording takes its words.
  expect_typed({"key", "F12", "F8", "F1", "F12"}, "abc\r");
  EXPECT_TRUE(grab_comes(XK_F8));
  expect_typed({"key", "F8"}, "abc\r");

  // While a farlim1 runs, nothing is stored: three bells at the end.
  {
    RunningProgram farlim1(FARLIM1_PATH, {}, environment(), machine_.dir());
    ASSERT_TRUE(eventually(
        [&] { return machine_.image().control_program_process().has_value(); }, kDeadline));
    probe_.bells();
    expect_typed({"key", "F12", "F9", "q", "F12"}, "q");
    bells = 0;
    eventually([&] { return (bells += probe_.bells()) >= 5; }, kDeadline);
    EXPECT_EQ(bells + probe_.bells(), 5);  // one, one, three: refused
  }
  EXPECT_EQ(run({FARLIM_KEYS_PATH, "show"}).out.find("F9"), std::string::npos);
}

// An engine far behind the user (stopped here, as a loaded machine leaves it) answers each key
// in turn: the keyboard waits for it at each key it takes, and what it does not take reaches
// the application in order and goes into the recording.
TEST_F(FarlimX11Test, AnEngineBehindTheUserKeepsEveryKeyInOrder) {
  terminal();
  const auto engine = start_engine();
  ASSERT_TRUE(probe_.engine_grabs(XK_F12));
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    std::string expected;
    KeySym recorded;      // the key recorded, 0 for none
    std::string stored;  // the line farlim-keys shows for it
  };
  // (Keys typed after a defined key may reach the application before its definition: only
  // the keys before it are in a settled order.)
  const Case cases[] = {
      {"a key to define, then a defined key", {"key", "F12", "F6", "F1", "F12"}, "abc\r", XK_F6,
       "F6 = \"abc\" CR\n"},
      {"a key to define, then others", {"key", "F12", "F8", "l", "F1", "F12"}, "labc\r", XK_F8,
       "F8 = \"labc\" CR\n"},
      {"the recorded keys", {"key", "F6", "F8"}, "abc\rlabc\r", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = terminal().output();
    ASSERT_EQ(::kill(engine->pid(), SIGSTOP), 0);
    terminal().xdotool(c.keys, machine_.dir());
    ASSERT_EQ(::kill(engine->pid(), SIGCONT), 0);
    eventually([&] { return terminal().output().size() >= before.size() + c.expected.size(); },
               kDeadline);
    EXPECT_EQ(terminal().output().substr(before.size()), c.expected) << engine->err_so_far();
    if (c.recorded) {
      EXPECT_TRUE(grab_comes(c.recorded));
      const std::string shown = run({FARLIM_KEYS_PATH, "show"}).out;
      EXPECT_NE(shown.find(c.stored), std::string::npos) << shown;
    }
  }
}

TEST_F(FarlimX11Test, EndsOnASignalWithEveryGrabLetGo) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const auto engine = start_engine();
    ASSERT_TRUE(probe_.engine_grabs(XK_F1));
    ::kill(engine->pid(), signal);
    const testing::ProgramResult result = engine->finish();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(probe_.grabbed(XK_F1));
  }
}

TEST_F(FarlimX11Test, EndsWithStatusOneWhenTheDisplayGoesAway) {
  const auto engine = start_engine();
  probe_holder_.reset();  // its connection would end this process with the display
  server_.stop();
  const testing::ProgramResult result = engine->finish();
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("lost the connection to the display"), std::string::npos)
      << result.err;
}

TEST_F(FarlimX11Test, CannotStartWithStatusTwo) {
  const auto first = start_engine();
  XServer without_xtest({"-extension", "XTEST"});
  ASSERT_TRUE(without_xtest.started());
  { std::ofstream(machine_.dir() / "short-image") << "not a machine"; }
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::string message;
  };
  const Case cases[] = {
      {"a second farlim x11 on the display", {}, "served by another farlim x11"},
      {"a third: the second left the claim alone", {}, "served by another farlim x11"},
      {"no display", {"DISPLAY"}, "DISPLAY is not set"},
      {"a display without XTest", {"DISPLAY=" + without_xtest.name()}, "no XTest extension"},
      {"an image that cannot be used",
       {"FARLIM_MACHINE=" + (machine_.dir() / "short-image").string()},
       "short-image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env;
    for (const std::string& entry : environment()) {
      const std::string name = entry.substr(0, entry.find('='));
      if (std::none_of(c.environment.begin(), c.environment.end(), [&](const std::string& given) {
            return given.substr(0, given.find('=')) == name;
          }))
        env.push_back(entry);
    }
    env.insert(env.end(), c.environment.begin(), c.environment.end());
    const testing::ProgramResult result =
        testing::run_program(FARLIM_PATH, {"x11"}, env, machine_.dir());
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  EXPECT_TRUE(first->running());
}

}  // namespace
}  // namespace farlim
