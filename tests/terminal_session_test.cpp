// The session on its own, in this process: keys from a pipe that the test writes, through a
// filter of the test's making, and the command's output into a file.
#include "platform/session/terminal_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace farlim {
namespace {

using testing::eventually;
using testing::RunningProgram;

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
  void start(std::vector<std::string> command, KeyFilter filter) {
    SessionCommand session_command{std::move(command), {{"FARLIM_MACHINE", machine.image_path()}}};
    session_ = std::make_unique<TerminalSession>(session_command, keys_, output_);
    filter_ = std::move(filter);
    done_ = false;
    runner_ = std::thread([this] {
      status_ = session_->run(filter_);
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
  KeyFilter filter_;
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
        [&definition](std::span<const std::uint8_t> typed, std::string& to_command,
                                   std::string&) {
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
    start(std::move(command), [this](std::span<const std::uint8_t> typed, std::string& to_command,
                                   std::string&) {
      for (const std::uint8_t byte : typed) {
        if (byte != '?') {
          to_command += static_cast<char>(byte);
          continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(session_->control_program_in_foreground());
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

 private:
  std::mutex mutex_;
  std::vector<bool> answers_;
};

TEST_F(ForegroundCheck, AControlProgramInTheForegroundIsSeenUntilItEnds) {
  // Without job control farlim1 is one of the shell's group; with it, the leader of its own.
  for (const char* shell_option : {"-c", "-mc"}) {
    SCOPED_TRACE(shell_option);
    start_asking({"sh", shell_option, "echo go; read a; \"$0\"; echo back; read b", FARLIM1_PATH});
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

}  // namespace
}  // namespace farlim
