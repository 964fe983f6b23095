// farlim x11 serving all day: stopped and continued by job control, in the background of a
// terminal that stops writers, through an image copied over, cut short or replaced, ended by
// one signal or two; what it gives back each time (grabs, keys held, spare key codes), and a
// grab that another client took from it while it typed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/types.h>
#include <unistd.h>

#include <X11/keysym.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/farlim_x11_fixture.h"
#include "tests/support/tmux_session.h"

namespace farlim {
namespace {

using testing::FarlimX11Test;
using testing::kDeadline;
using testing::eventually;
using testing::stopped;

// Stopped, it holds nothing that anyone waits on: no grab, no key, no spare key code; so the
// user's keys reach the terminal, even the defined ones. Continued, it serves the definitions
// as they are then.
TEST_F(FarlimX11Test, AStopLetsGoOfEverythingAndAContinueServesAgain) {
  terminal();
  for (const int stop : {SIGTSTP, SIGTTIN}) {
    SCOPED_TRACE(stop);
    load(testing::kDefinitions, "/l");
    const auto engine = start_engine();
    expect_reaching([&] { keyboard().tap({XK_F3}); }, "é½z");
    keyboard().press(XK_Control_L);
    expect_reaching([&] { keyboard().tap({XK_F1}); }, "abc");
    // Ctrl pressed again for the user, once the typing's events have come back.
    ASSERT_TRUE(eventually([&] { return probe_.xtest_holds(XK_Control_L); }, kDeadline));

    ASSERT_EQ(::kill(engine->pid(), stop), 0);
    ASSERT_TRUE(eventually([&] { return stopped(engine->pid()); }, kDeadline));
    EXPECT_FALSE(probe_.grabbed(XK_F1));
    EXPECT_FALSE(probe_.grabbed(XK_F1, ControlMask));
    EXPECT_FALSE(probe_.xtest_holds(XK_Control_L));
    EXPECT_EQ(probe_.code_holding(XK_eacute), 0);
    EXPECT_EQ(probe_.code_holding(XK_onehalf), 0);
    keyboard().release(XK_Control_L);
    expect_typed({"key", "F1", "F2"}, "\x1bOP\x1bOQ");

    load("F2 = \"new\"\n", "/l");
    ASSERT_EQ(::kill(engine->pid(), SIGCONT), 0);
    EXPECT_TRUE(grab_comes(XK_F2));
    EXPECT_TRUE(grab_comes(XK_F1, false));
    // One at a time: a key that passes may reach the terminal before a definition typed ahead.
    expect_typed({"key", "F2"}, "new");
    expect_typed({"key", "F1"}, "\x1bOP");
    ::kill(engine->pid(), SIGTERM);
    EXPECT_EQ(engine->finish().status, 0);
  }
}

// Stopped while it waits for the key to define, it lets go of the keyboard; continued, it waits
// for that key again: the next key is the key to define, and what follows is recorded.
TEST_F(FarlimX11Test, AStopWhileTheKeyToDefineIsAwaitedAwaitsItAgainOnceContinued) {
  terminal();
  const auto engine = start_engine();
  keyboard().tap({XK_F12});
  ASSERT_TRUE(eventually([&] { return probe_.keyboard_grabbed(); }, kDeadline));
  ASSERT_EQ(::kill(engine->pid(), SIGTSTP), 0);
  ASSERT_TRUE(eventually([&] { return stopped(engine->pid()); }, kDeadline));
  EXPECT_FALSE(probe_.keyboard_grabbed());
  ASSERT_EQ(::kill(engine->pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return probe_.keyboard_grabbed(); }, kDeadline));
  expect_reaching([&] { keyboard().tap({XK_F6, XK_l, XK_s, XK_F12}); }, "ls");
  ASSERT_TRUE(grab_comes(XK_F6));
  expect_reaching([&] { keyboard().tap({XK_F6}); }, "ls");
}

// Started in the background of a terminal set to stop the writers of its background jobs
// (stty tostop), it still says that it serves, and serves.
TEST_F(FarlimX11Test, InTheBackgroundOfATerminalItsOwnMessagesNeverStopIt) {
  if (!testing::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  std::map<std::string, std::string> env;
  for (const std::string& entry : environment())
    env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  testing::TmuxSession session(
      80, 25,
      {"/bin/sh", "-c",
       std::string("set -m; stty tostop; ") + FARLIM_PATH + " x11 & echo engine $!; wait"},
      env);
  ASSERT_TRUE(session.started());
  ASSERT_TRUE(session.wait_for_text("FARLIM serves display", kDeadline)) << session.screen();
  const std::string screen = session.screen();
  const std::size_t at = screen.find("engine ");
  ASSERT_NE(at, std::string::npos) << screen;
  const pid_t pid = std::stoi(screen.substr(at + 7));
  EXPECT_FALSE(stopped(pid));
  terminal();
  expect_typed({"key", "F1"}, "abc\r");
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, kDeadline));
}

// The image cut short, copied over, replaced by a new file: it goes on, every key passing while
// the image cannot be used (said once each time), served again once it can.
TEST_F(FarlimX11Test, ServesOnThroughTheImageCutShortCopiedOverOrReplaced) {
  terminal();
  const std::filesystem::path image = machine_.image_path();
  const std::filesystem::path backup = machine_.dir() / "backup";
  std::filesystem::copy_file(image, backup);
  testing::MachineFixture other;
  other.load_engine_with({{0x3B00, {0x326D, 0x186F}}});  // F1 = "mo"
  const auto engine = start_engine();
  const auto served_again = [&](std::size_t times) {
    return eventually(
        [&] {
          const std::string err = engine->err_so_far();
          std::size_t count = 0;
          for (std::size_t at = err.find("served again"); at != std::string::npos;
               at = err.find("served again", at + 1))
            ++count;
          return count == times;
        },
        kDeadline);
  };

  for (const std::uintmax_t cut : {0, 4096}) {
    SCOPED_TRACE(cut);
    std::filesystem::resize_file(image, cut);
    EXPECT_TRUE(grab_comes(XK_F1, false));
    expect_typed({"key", "F1"}, "\x1bOP");
    std::filesystem::copy_file(backup, image, std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(served_again(cut == 0 ? 1 : 2));
    EXPECT_TRUE(grab_comes(XK_F1));
    expect_typed({"key", "F1"}, "abc\r");
  }
  // A press looks whether the image is still the file the path names.
  std::filesystem::rename(other.image_path(), image);
  expect_typed({"key", "F1"}, "mo");

  ::kill(engine->pid(), SIGTERM);
  const testing::ProgramResult result = engine->finish();
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string told = "every key passes as typed until it can be used again";
  EXPECT_NE(result.err.find(told), std::string::npos) << result.err;
}

// The opens of the file at a path from now on, as inotify reports them.
class OpensOf {
 public:
  explicit OpensOf(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, path.c_str(), IN_OPEN);
  }
  ~OpensOf() { ::close(fd_); }
  OpensOf(const OpensOf&) = delete;
  OpensOf& operator=(const OpensOf&) = delete;

  int count() {
    alignas(inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = ::read(fd_, buffer, sizeof buffer)) > 0)
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

// Once it has taken in a change of the image, or while the image cannot be used, the engine
// sleeps: it opens the image no more, since its own closing of a file it opened for writing
// would wake it as one more change, and so on for ever.
TEST_F(FarlimX11Test, AfterAChangeOfTheImageItSleepsWithoutOpeningItAgain) {
  terminal();
  const std::string image = machine_.image_path();
  const std::filesystem::path backup = machine_.dir() / "backup";
  std::filesystem::copy_file(image, backup);
  testing::MachineFixture switched_on;
  MachineImage(switched_on.image_path(), MachineImage::Mode::create_if_absent, false);
  const auto moved_in = [&](const std::filesystem::path& from) {
    const std::filesystem::path next = machine_.dir() / "next";
    std::filesystem::copy_file(from, next, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(next, image);
  };
  const auto engine = start_engine();
  struct Case {
    const char* what;
    std::function<void()> change;
    KeySym key;  // grabbed or let go once the change is taken in
    bool grabbed;
  };
  const Case cases[] = {
      {"a load by farlim1", [&] { load("F5 = \"five\"\n", "/m"); }, XK_F5, true},
      {"a recording of its own",
       [&] { expect_typed({"key", "F12", "F6", "a", "F12"}, "a"); }, XK_F6, true},
      {"the image cut short", [&] { std::filesystem::resize_file(image, 4096); }, XK_F1, false},
      {"a PC without the engine moved into its place",
       [&] { moved_in(switched_on.image_path()); }, XK_F1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    ASSERT_TRUE(grab_comes(c.key, c.grabbed));
    OpensOf opens(image);
    // Twice round its loop: the record key, which grabs the keyboard for the key to define,
    // and the record key again, which cancels.
    keyboard().tap({XK_F12});
    ASSERT_TRUE(eventually([&] { return probe_.keyboard_grabbed(); }, kDeadline));
    keyboard().tap({XK_F12});
    ASSERT_TRUE(eventually([&] { return !probe_.keyboard_grabbed(); }, kDeadline));
    EXPECT_EQ(opens.count(), 0);
    moved_in(backup);
    ASSERT_TRUE(grab_comes(XK_F1));
  }
  expect_typed({"key", "F1"}, "abc\r");
  EXPECT_TRUE(engine->running()) << engine->err_so_far();
}

// Ended by a signal, or by a second before it came to the first, it lets go of the key its
// typing holds for the user and gives the spare key codes back.
TEST_F(FarlimX11Test, EveryEndGivesBackTheKeysAndSpareCodesItHolds) {
  load("^F3 = é ½ \"z\"\n", "/m");
  terminal();
  const std::vector<int> endings[] = {{SIGTERM}, {SIGTERM, SIGHUP}, {SIGINT, SIGTERM}};
  for (const std::vector<int>& signals : endings) {
    SCOPED_TRACE(signals.size());
    const auto engine = start_engine();
    keyboard().press(XK_Control_L);
    expect_reaching([&] { keyboard().tap({XK_F3}); }, "é½z");
    EXPECT_TRUE(eventually([&] { return probe_.xtest_holds(XK_Control_L); }, kDeadline));
    // Stopped while it holds them (the spare codes for a second after the typing), so that
    // both signals come before it is back at its wait.
    ASSERT_EQ(::kill(engine->pid(), SIGSTOP), 0);
    for (const int signal : signals) ::kill(engine->pid(), signal);
    ::kill(engine->pid(), SIGCONT);
    const testing::ProgramResult result = engine->finish();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(probe_.xtest_holds(XK_Control_L));
    EXPECT_EQ(probe_.code_holding(XK_eacute), 0);
    EXPECT_EQ(probe_.code_holding(XK_onehalf), 0);
    EXPECT_FALSE(probe_.grabbed(XK_F1));
    keyboard().release(XK_Control_L);
  }
}

// Spare key codes are given back a moment after the typing, but one that another client bound
// meanwhile is left to it; and a character is never looked for on a code given back.
TEST_F(FarlimX11Test, SpareCodesAreGivenBackButLeftToAnotherClientThatBoundThem) {
  terminal();
  const auto engine = start_engine();
  expect_typed({"key", "F3"}, "é½z");
  // Held still while another client binds the code of é to α.
  ASSERT_EQ(::kill(engine->pid(), SIGSTOP), 0);
  const int code = probe_.code_holding(XK_eacute);
  ASSERT_NE(code, 0);
  ASSERT_NE(probe_.code_holding(XK_onehalf), 0);
  probe_.bind(code, XK_Greek_alpha);
  ASSERT_EQ(::kill(engine->pid(), SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return probe_.code_holding(XK_onehalf) == 0; }, kDeadline));
  EXPECT_EQ(probe_.symbol_at(code), static_cast<KeySym>(XK_Greek_alpha));
  expect_typed({"key", "F3"}, "é½z");
  EXPECT_TRUE(eventually([&] { return probe_.code_holding(XK_onehalf) == 0; }, kDeadline));
  EXPECT_EQ(probe_.symbol_at(code), static_cast<KeySym>(XK_Greek_alpha));
}

// A client that grabs a defined key while the engine types it (its grab lifted meanwhile) has
// it from then on: the engine says so once and no longer counts the key among its grabs.
TEST_F(FarlimX11Test, AGrabTakenWhileItTypedIsToldAndLeftToTheOtherClient) {
  terminal();
  const auto engine = start_engine({"--key-delay=1000"});
  bool held = false;
  for (int attempt = 0; attempt < 3 && !held; ++attempt) {
    ASSERT_TRUE(grab_comes(XK_F2));
    const std::string before = terminal().output();
    terminal().xdotool({"key", "F2"}, machine_.dir());
    ASSERT_TRUE(eventually([&] { return reached_since(before).size() >= 3; }, kDeadline));
    ASSERT_EQ(::kill(engine->pid(), SIGSTOP), 0);
    // Its grab of F2 is lifted until the typing is over (unless this came too late).
    held = !probe_.engine_grabs(XK_F2);
    if (held) probe_.hold(XK_F2);
    ASSERT_EQ(::kill(engine->pid(), SIGCONT), 0);
    ASSERT_TRUE(eventually([&] { return reached_since(before) == "\x1bOQx"; }, kDeadline));
  }
  ASSERT_TRUE(held);
  const std::string told = "F2 is grabbed by another client";
  ASSERT_TRUE(eventually(
      [&] { return engine->err_so_far().find(told) != std::string::npos; }, kDeadline));
  EXPECT_FALSE(probe_.engine_grabs(XK_F2));
  // F2 goes to the other client; the key after it is no press the engine waits on.
  expect_typed({"key", "F2", "q"}, "q");
  const std::string err = engine->err_so_far();
  EXPECT_EQ(err.find(told), err.rfind(told)) << err;
  EXPECT_TRUE(engine->running()) << err;
}

}  // namespace
}  // namespace farlim
