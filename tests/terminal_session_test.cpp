// The session on its own, in this process: keys from a pipe that the test writes, through a
// filter of the test's making, and the command's output into a file.
#include "platform/session/terminal_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine_image.h"
#include "resident/engine_session.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace farlim {
namespace {

using testing::eventually;
using testing::RunningProgram;

// Each read made into what the function appends for the command.
using ReadFilter = std::function<void(std::span<const std::uint8_t> typed, std::string& to_command)>;
class FunctionFilter final : public KeyFilter {
 public:
  explicit FunctionFilter(ReadFilter each_read) : each_read_(std::move(each_read)) {}
  void typed(std::span<const std::uint8_t> typed, std::size_t, std::string& to_command,
             std::string&) override {
    each_read_(typed, to_command);
  }

 private:
  ReadFilter each_read_;
};

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    keys_ = fds[0];
    typing_ = fds[1];
    output_ = ::open(output_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(output_, 0);
  }
  void TearDown() override {
    if (typing_ >= 0) ::close(typing_);
    typing_ = -1;
    if (runner_.joinable()) {
      if (!eventually([this] { return done_.load(); }, std::chrono::seconds(5)))
        ::kill(session_->command_pid(), SIGKILL);
      runner_.join();
    }
    session_.reset();
    ::close(keys_);
    ::close(output_);
  }

  // Starts the command; the session runs on a thread of its own until finish().
  void start(std::vector<std::string> command, ReadFilter filter) {
    SessionCommand session_command{std::move(command), {{"FARLIM_MACHINE", machine.image_path()}}};
    session_ = std::make_unique<TerminalSession>(session_command, keys_, output_);
    filter_ = std::make_unique<FunctionFilter>(std::move(filter));
    done_ = false;
    runner_ = std::thread([this] {
      status_ = session_->run(*filter_);
      done_ = true;
    });
  }
  void type(const std::string& bytes) {
    ASSERT_EQ(::write(typing_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Waits for the command to end by itself, the keys open meanwhile; a session that hangs
  // (a side waiting for the other for ever) has its command killed and fails.
  int finish() {
    const bool ended = eventually([this] { return done_.load(); }, std::chrono::seconds(30));
    if (!ended) ::kill(session_->command_pid(), SIGKILL);
    runner_.join();
    EXPECT_TRUE(ended) << "the session hung";
    return status_;
  }

  std::string output_path() const { return (machine.dir() / "output").string(); }
  std::string output() const { return RunningProgram::read_file(output_path()); }
  bool output_shows(const std::string& text) const {
    return eventually([&] { return output().find(text) != std::string::npos; });
  }

  testing::MachineFixture machine;
  std::unique_ptr<TerminalSession> session_;

 private:
  int keys_ = -1;
  int typing_ = -1;
  int output_ = -1;
  std::unique_ptr<FunctionFilter> filter_;
  std::thread runner_;
  std::atomic<int> status_ = -1;
  std::atomic<bool> done_ = false;
};

TEST_F(Session, OneKeyMadeIntoMoreThanTheTerminalHoldsArrivesWholeWhileTheOutputIsRead) {
  // A slow reader that writes what it reads: what it has not read yet fills its terminal, and
  // it reads on only while its own output is taken from it.
  std::string definition;
  for (int i = 0; definition.size() < 256 * 1024; ++i) definition += std::to_string(i) + ",";
  start({"sh", "-c", "stty raw -echo; echo ready; sleep 1; exec head -c \"$0\"",
         std::to_string(definition.size())},
        [&definition](std::span<const std::uint8_t> typed, std::string& to_command) {
          for (const std::uint8_t byte : typed) to_command += byte == 'x' ? definition : "";
        });
  ASSERT_TRUE(output_shows("ready\n"));
  type("x");
  EXPECT_EQ(finish(), 0);
  const std::string got = output();
  EXPECT_TRUE(got == "ready\n" + definition) << "the command got " << got.size() << " other bytes";
}

// A filter that answers the foreground check at each '?' and passes every other byte on.
class ForegroundCheck : public Session {
 protected:
  void start_asking(std::vector<std::string> command) {
    machine.load_engine();  // so that farlim1 stays in its menu
    image_ = std::make_unique<MachineImage>(machine.image_path(), MachineImage::Mode::read_existing,
                                            false);
    start(std::move(command), [this](std::span<const std::uint8_t> typed, std::string& to_command) {
      for (const std::uint8_t byte : typed) {
        if (byte != '?') {
          to_command += static_cast<char>(byte);
          continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(control_program_in_foreground(*image_, *session_));
      }
    });
  }
  bool ask() {
    std::size_t asked;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      asked = answers_.size();
    }
    type("?");
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return answers_.size() > asked;
    }));
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_.back();
  }
  // A copy of farlim1 under another name, in the fixture's directory.
  std::string copy_of_farlim1(const std::string& name) {
    const std::filesystem::path copy = machine.dir() / name;
    std::filesystem::copy_file(FARLIM1_PATH, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    return copy.string();
  }

 private:
  std::unique_ptr<MachineImage> image_;
  std::mutex mutex_;
  std::vector<bool> answers_;
};

TEST_F(ForegroundCheck, AControlProgramInTheForegroundIsSeenUntilItEnds) {
  // Without job control farlim1 is one of the shell's group; with it, the leader of its own. A
  // copy under another name is a control program all the same.
  const struct {
    const char* what;
    const char* shell_option;
    std::string program;
  } cases[] = {
      {"farlim1", "-c", FARLIM1_PATH},
      {"farlim1 with job control", "-mc", FARLIM1_PATH},
      {"a copy named ctl", "-c", copy_of_farlim1("ctl")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_asking({"sh", c.shell_option, "echo go; read a; \"$0\"; echo back; read b", c.program});
    ASSERT_TRUE(output_shows("go"));
    EXPECT_FALSE(ask()) << "the shell reads a line";
    type("\n");
    ASSERT_TRUE(output_shows("FARLIM MENU")) << output();
    EXPECT_TRUE(ask()) << "farlim1 shows its menu";
    type("r");
    ASSERT_TRUE(output_shows("back")) << output();
    EXPECT_FALSE(ask()) << "farlim1 has ended";
    type("\n");
    EXPECT_EQ(finish(), 0);
    TearDown();
    SetUp();
  }
}

TEST_F(ForegroundCheck, AControlProgramInTheBackgroundDoesNotCount) {
  start_asking({"sh", "-mc", "\"$0\" & echo \"started $!.\"; read a; kill -KILL $!", FARLIM1_PATH});
  ASSERT_TRUE(output_shows("started "));
  const std::string text = output();
  const std::size_t at = text.find("started ") + 8;
  const pid_t farlim1 = std::stoi(text.substr(at, text.find('.', at) - at));
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::read_symlink("/proc/" + std::to_string(farlim1) + "/exe").filename() ==
           "farlim1";
  }));
  EXPECT_FALSE(ask());
  type("\n");
  EXPECT_EQ(finish(), 0);
}

// A farlim1 on the same image in another terminal holds the image's lock, but the session's
// foreground is its own shell.
TEST_F(ForegroundCheck, AControlProgramElsewhereDoesNotCount) {
  start_asking({"sh", "-c", "echo go; read a"});
  ASSERT_TRUE(output_shows("go"));
  RunningProgram elsewhere(FARLIM1_PATH, {}, {"FARLIM_MACHINE=" + machine.image_path()},
                           machine.dir());
  MachineImage image(machine.image_path(), MachineImage::Mode::read_existing, false);
  ASSERT_TRUE(eventually([&] { return image.control_program_process().has_value(); }));
  EXPECT_FALSE(ask());
  type("\n");
  EXPECT_EQ(finish(), 0);
}

// The user's terminal is resized while the session starts, before its loop runs: the command's
// terminal follows from the size it was given, not from one read later.
TEST(SessionWindow, AResizeDuringTheStartReachesTheCommand) {
  testing::MachineFixture machine;
  const int user = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(user, 0);
  char name[128];
  ASSERT_TRUE(::grantpt(user) == 0 && ::unlockpt(user) == 0 &&
              ::ptsname_r(user, name, sizeof name) == 0);
  const winsize small = {30, 100, 0, 0}, large = {40, 120, 0, 0};
  ::ioctl(user, TIOCSWINSZ, &small);
  const int keys = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(keys, 0);
  const std::string output_path = (machine.dir() / "output").string();
  const int output = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  {
    TerminalSession session({{"sh", "-c", "read line; stty size"}, {}}, keys, output);
    // What the kernel does when the window changes: the new size, and SIGWINCH.
    ::ioctl(user, TIOCSWINSZ, &large);
    std::raise(SIGWINCH);
    ASSERT_EQ(::write(user, "\r", 1), 1);
    FunctionFilter pass([](std::span<const std::uint8_t> typed, std::string& to_command) {
      to_command.append(reinterpret_cast<const char*>(typed.data()), typed.size());
    });
    EXPECT_EQ(session.run(pass), 0);
  }
  EXPECT_NE(RunningProgram::read_file(output_path).find("40 120"), std::string::npos)
      << RunningProgram::read_file(output_path);
  ::close(output);
  ::close(keys);
  ::close(user);
}

}  // namespace
}  // namespace farlim
