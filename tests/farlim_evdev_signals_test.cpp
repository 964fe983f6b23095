// `farlim evdev` and the signals that end or stop it: every key it holds down is let go of
// first, a definition being typed stops at an ending signal, and what it holds of its output
// stays within a pipe's worth however long the definitions are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/input_events/record_stream.h"
#include "platform/machine/placement.h"
#include "tests/support/farlim_evdev_fixture.h"

namespace farlim {
namespace {

using testing::keyboard_records;
using testing::ProgramResult;
using testing::read_as_us_keyboard;
using testing::records_of;
using testing::RunningProgram;
using testing::typed_text;
constexpr KeyWord kF5 = testing::kEvdevF5;

// The letters "ab" over and over, `keys` of them: what a definition this long types.
std::string long_text(std::size_t keys) {
  std::string text;
  while (text.size() < keys) text += text.size() % 2 == 0 ? 'a' : 'b';
  return text;
}

// A field of /proc/PID/status ("Uid", "ShdPnd"), as the kernel writes it, or "".
std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

// Whether the process is stopped by job control (state T in /proc/PID/stat).
bool stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  const std::size_t after_name = text.rfind(')');
  return after_name != std::string::npos && after_name + 2 < text.size() &&
         text[after_name + 2] == 'T';
}

class FarlimEvdevSignals : public testing::FarlimEvdevFixture {
 protected:
  // A FIFO in the fixture's directory for the filter's output, with its reading end open here.
  int output_fifo() {
    fifo_ = fixture_.dir() / "device";
    if (::mkfifo(fifo_.c_str(), 0600) != 0) return -1;
    return ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  // Whether the FIFO holds as much as it can.
  static bool full(int reader) {
    int queued = 0;
    return ::ioctl(reader, FIONREAD, &queued) == 0 && queued >= ::fcntl(reader, F_GETPIPE_SZ);
  }
  // Reads the FIFO until its writer has closed it; false when nothing came for ten seconds.
  static bool read_to_end(int reader, std::string& bytes) {
    for (;;) {
      pollfd readable{reader, POLLIN, 0};
      if (::poll(&readable, 1, 10'000) <= 0) return false;
      char chunk[65536];
      const ssize_t got = ::read(reader, chunk, sizeof chunk);
      if (got == 0) return true;
      if (got > 0) bytes.append(chunk, static_cast<std::size_t>(got));
    }
  }

  std::filesystem::path fifo_;
};

TEST_F(FarlimEvdevSignals, AnEndingSignalReleasesEveryKeyAndEndsWithStatusZero) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const std::unique_ptr<RunningProgram> running = start();
    const std::string input = keyboard_records("shift+ b+");
    running->write_input(input);
    ASSERT_TRUE(wrote(*running, input.size()));
    ::kill(running->pid(), signal);
    ASSERT_TRUE(testing::eventually([&] { return !running->running(); }));
    const ProgramResult result = running->finish();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.substr(0, input.size()), input);
    EXPECT_EQ(read_as_us_keyboard(records_of(result.out)).faults, "");
  }
}

// Started with SIGHUP ignored (nohup, a shell's `trap '' HUP`), the filter leaves it ignored
// while records come and go; the other ending signals still end it.
TEST_F(FarlimEvdevSignals, AnEndingSignalIgnoredAtTheStartStaysIgnoredWhileRecordsFlow) {
  const std::unique_ptr<RunningProgram> running = start_in_shell("trap '' HUP; exec $FILTER");
  const std::string f1 = keyboard_records("F1");
  // The first signal once the filter runs: the shell before it would be ended by it.
  running->write_input(f1);
  ASSERT_TRUE(testing::eventually([&] { return typed_so_far(*running) == "dir\n"; }));
  std::string expected = "dir\n";
  for (int round = 0; round < 20; ++round) {
    running->write_input(f1);
    ::kill(running->pid(), SIGHUP);
    expected += "dir\n";
  }
  ASSERT_TRUE(testing::eventually([&] { return typed_so_far(*running) == expected; }))
      << typed_so_far(*running);
  EXPECT_TRUE(running->running());
  ::kill(running->pid(), SIGTERM);
  ASSERT_TRUE(testing::eventually([&] { return !running->running(); }));
  const ProgramResult result = running->finish();
  EXPECT_EQ(result.status, 0) << result.err;
  const testing::UsReading reading = read_as_us_keyboard(records_of(result.out));
  EXPECT_EQ(reading.text, expected);
  EXPECT_EQ(reading.faults, "");
}

// A filter whose output no one takes any more cannot let go of its keys: it waits for room,
// where a first ending signal only stops the typing, and a second one ends it, by that signal,
// as it ends farlim1 and farlim run.
TEST_F(FarlimEvdevSignals, ASecondEndingSignalEndsAFilterWhoseOutputNoOneTakes) {
  const int never_read = output_fifo();
  ASSERT_GE(never_read, 0);
  const std::unique_ptr<RunningProgram> running =
      start_in_shell("exec $FILTER > \"" + fifo_.string() + "\"");
  // F1 types "dir" and Enter: far more comes out than the pipe holds.
  const std::string f1 = keyboard_records("F1");
  std::string input;
  while (input.size() + f1.size() < 32 * 1024) input += f1;
  running->write_input(input);
  ASSERT_TRUE(testing::eventually([never_read] { return full(never_read); }));
  // Two signals sent at once would be one: the second goes once the first was taken.
  const auto signal_pending = [&running] {
    const std::string pending = status_field(running->pid(), "ShdPnd");
    return !pending.empty() &&
           (std::stoull(pending, nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
  };
  ::kill(running->pid(), SIGTERM);
  ASSERT_TRUE(testing::eventually([&] { return !signal_pending(); }));
  EXPECT_TRUE(running->running()) << "the first signal waits for room for the releases";
  ::kill(running->pid(), SIGTERM);
  ASSERT_TRUE(testing::eventually([&] { return !running->running(); }));
  EXPECT_EQ(running->finish().status, -1);  // ended by the signal, not by an exit
  ::close(never_read);
}

// A definition of 3,900 keys held down, its repeats queued up while the device is slow: the
// filter writes as it types, so that what it holds never grows past a pipe's worth, and one
// ending signal stops the typing where it is; what is still down is let go of, and it ends 0.
TEST_F(FarlimEvdevSignals, AnEndingSignalStopsALongTypingWhoseOutputIsWrittenAsItIsMade) {
  std::filesystem::remove(fixture_.image_path());
  fixture_.load_engine(placement::kMaxFreeWords);
  const std::string text = long_text(3900);
  define_now(kF5, typed_text(text));
  const int reader = output_fifo();
  ASSERT_GE(reader, 0);
  const std::unique_ptr<RunningProgram> running =
      start_in_shell("exec $FILTER > \"" + fifo_.string() + "\"");
  std::string input = keyboard_records("x+ F5+");
  for (int repeat = 0; repeat < 300; ++repeat) input += keyboard_records("F5*");
  running->write_input(input);
  ASSERT_TRUE(testing::eventually([reader] { return full(reader); }));
  const std::size_t pipe_size = static_cast<std::size_t>(::fcntl(reader, F_GETPIPE_SZ));
  ::kill(running->pid(), SIGTERM);
  std::string out;
  ASSERT_TRUE(read_to_end(reader, out)) << "the filter went on without its output read";
  ::close(reader);
  const ProgramResult result = running->finish();
  EXPECT_EQ(result.status, 0) << result.err;
  // What was in the pipe, what the filter held, and the releases (of x among them): all of it
  // typed 300 times over would be some 110 MB.
  EXPECT_LT(out.size(), 2 * (pipe_size + RecordOutput::kHeldBytes));
  const testing::UsReading reading = read_as_us_keyboard(records_of(out));
  EXPECT_EQ(reading.faults, "");
  ASSERT_GT(reading.text.size(), 1u);
  EXPECT_EQ(reading.text, "x" + (text + text).substr(0, reading.text.size() - 1));
}

// A key delay sleeps where an ending signal wakes it: the typing stops at the signal, not after
// the delays of the whole definition (half a minute here).
TEST_F(FarlimEvdevSignals, AnEndingSignalCutsAKeyDelayShort) {
  define_now(kF5, typed_text(long_text(30)));
  const std::unique_ptr<RunningProgram> running = start({"--key-delay-us=1000000"});
  running->write_input(keyboard_records("F5"));
  ASSERT_TRUE(testing::eventually([&] { return !typed_so_far(*running).empty(); }));
  ::kill(running->pid(), SIGTERM);
  ASSERT_TRUE(testing::eventually([&] { return !running->running(); }))
      << "the filter types on through its delays";
  const ProgramResult result = running->finish();
  EXPECT_EQ(result.status, 0) << result.err;
  const testing::UsReading reading = read_as_us_keyboard(records_of(result.out));
  EXPECT_LT(reading.text.size(), 30u);
  EXPECT_EQ(reading.faults, "");
}

// Stopped by job control, the filter first lets go of every key down in its output, so that
// nothing waits on it while it is stopped; continued, it serves the definitions as they are then.
TEST_F(FarlimEvdevSignals, AStopLetsGoOfEveryKeyFirstAndTheFilterServesOnOnceContinued) {
  for (const int signal : {SIGTSTP, SIGTTIN}) {
    SCOPED_TRACE(signal);
    lay_machine();
    const std::unique_ptr<RunningProgram> running = start();
    const std::string held = keyboard_records("shift+ x+");
    running->write_input(held);
    ASSERT_TRUE(wrote(*running, held.size()));
    ::kill(running->pid(), signal);
    ASSERT_TRUE(testing::eventually([&] { return stopped(running->pid()); }));
    const std::string at_stop = running->output_so_far();
    EXPECT_EQ(read_as_us_keyboard(records_of(at_stop)).faults, "");
    EXPECT_EQ(at_stop.substr(0, held.size()), held);

    define_now(testing::kEvdevF1, testing::with_enter("ls"));
    ::kill(running->pid(), SIGCONT);
    running->write_input(keyboard_records("shift- x- F1"));
    ASSERT_TRUE(testing::eventually([&] {
      return read_as_us_keyboard(records_of(running->output_so_far().substr(at_stop.size())))
                 .text == "ls\n";
    }));
    ::kill(running->pid(), SIGTERM);
    ASSERT_TRUE(testing::eventually([&] { return !running->running(); }));
    EXPECT_EQ(running->finish().status, 0);
  }
}

}  // namespace
}  // namespace farlim
