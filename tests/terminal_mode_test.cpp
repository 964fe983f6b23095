#include "platform/terminal/terminal_mode.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "engine/definition_area.h"
#include "platform/signals/signals.h"
#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

// A pseudo-terminal: the program's side (slave) and the user's side (master).
struct Pty {
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) std::abort();
  }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
  termios settings() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t;
  }
  // What the program wrote to the terminal so far.
  std::string output() const {
    std::string bytes;
    pollfd request{master, POLLIN, 0};
    char buffer[256];
    while (::poll(&request, 1, 50) > 0) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }
  int master = -1;
  int slave = -1;
};

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(TerminalMode, RawWhileInForceAndAsBeforeAfterwards) {
  Pty pty;
  const termios before = pty.settings();
  {
    TerminalMode mode(pty.slave, pty.slave);
    ASSERT_TRUE(mode.raw());
    const termios raw = pty.settings();
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_EQ(raw.c_oflag, before.c_oflag);  // drawing keeps the output processing it had
    EXPECT_EQ(raw.c_cc[VMIN], 1);

    // Ctrl-C, Ctrl-S and CR arrive as bytes, and nothing is echoed.
    ASSERT_EQ(::write(pty.master, "\x03\x13\r", 3), 3);
    char got[3] = {};
    ASSERT_EQ(::read(pty.slave, got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "\x03\x13\r");
    EXPECT_EQ(pty.output(), "");
  }
  EXPECT_TRUE(same_settings(pty.settings(), before));
  EXPECT_EQ(pty.output(), "\x1b[m\x1b[?25h");  // normal attributes, cursor visible
}

TEST(TerminalMode, LeavesAnInputThatIsNotATerminalAlone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    TerminalMode mode(fds[0], fds[1]);
    EXPECT_FALSE(mode.raw());
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// Runs `body` in a child that has the handlers installed and the pty in raw mode; answers how
// the child ended.
int in_raw_child(Pty& pty, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    end_runs_at_next_wait();
    TerminalMode mode(pty.slave, pty.slave);
    if (!mode.raw()) ::_exit(90);
    body();
    ::_exit(91);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(TerminalMode, EveryWayOutRestoresTheTerminal) {
  struct Way {
    const char* name;
    std::function<void()> body;
    std::function<bool(int)> ended;
  };
  auto signalled = [](int number) {
    return [number](int status) { return WIFSIGNALED(status) && WTERMSIG(status) == number; };
  };
  // Death by the signal; under the sanitizers, whose handler comes after ours, their report's
  // exit status 1. Not the machine image's end (status 2), nor a run that goes on (91).
  auto fatal = [](int number) {
    return [number](int status) {
      return (WIFSIGNALED(status) && WTERMSIG(status) == number) ||
             (WIFEXITED(status) && WEXITSTATUS(status) == 1);
    };
  };
  // A SIGBUS elsewhere than in the machine image, which is mapped (and guarded) meanwhile.
  testing::MachineFixture machine;
  machine.load_engine();
  const auto with_image = [&machine](const std::function<void()>& fault) {
    return [&machine, fault] {
      MachineImage image(machine.image_path(), MachineImage::Mode::read_existing, false);
      fault();
    };
  };
  const auto touch_cut_mapping = [&machine] {
    const int fd = ::open((machine.dir() / "cut").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) ::_exit(92);
    void* mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED || ::ftruncate(fd, 0) != 0) ::_exit(93);
    [[maybe_unused]] const char byte = *static_cast<volatile const char*>(mapped);
  };
  const Way ways[] = {
      {"exit without the destructor", [] { std::exit(7); },
       [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 7; }},
      {"std::terminate", [] { std::terminate(); }, signalled(SIGABRT)},
      {"a second SIGTERM before the run ends", [] {
         std::raise(SIGTERM);
         std::raise(SIGTERM);
       }, signalled(SIGTERM)},
      {"a second SIGHUP", [] {
         std::raise(SIGHUP);
         std::raise(SIGHUP);
       }, signalled(SIGHUP)},
      {"SIGSEGV", [] { std::raise(SIGSEGV); }, [](int status) {
         return !(WIFEXITED(status) && WEXITSTATUS(status) == 91);  // the sanitizer may exit
       }},
      {"a SIGBUS in another mapping", with_image(touch_cut_mapping), fatal(SIGBUS)},
      {"a SIGBUS sent, not raised by a fault", with_image([] { std::raise(SIGBUS); }),
       fatal(SIGBUS)},
  };
  for (const Way& way : ways) {
    Pty pty;
    const termios before = pty.settings();
    const int status = in_raw_child(pty, way.body);
    EXPECT_TRUE(way.ended(status)) << way.name << ": status " << status;
    EXPECT_TRUE(same_settings(pty.settings(), before)) << way.name;
    EXPECT_NE(pty.output().find("\x1b[?25h"), std::string::npos) << way.name;
  }
}

TEST(TerminalMode, AnEndingSignalIsRecordedAndWakesAPoll) {
  Pty pty;
  const termios before = pty.settings();
  const int status = in_raw_child(pty, [] {
    auto readable = [] {
      pollfd request{signal_wake_fd(), POLLIN, 0};
      return ::poll(&request, 1, 0) == 1;
    };
    if (signal_wake_fd() < 0 || readable() || pending_signal() != 0) ::_exit(1);
    std::raise(SIGINT);
    if (pending_signal() != SIGINT || !readable()) ::_exit(2);
    drain_signal_wake();
    if (readable()) ::_exit(3);
    std::raise(SIGWINCH);  // a resize wakes without ending
    if (!readable() || pending_signal() != SIGINT) ::_exit(4);
    std::exit(0);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The recorded signal leaves raw mode to the run; exit still restores.
  EXPECT_TRUE(same_settings(pty.settings(), before));
}

// farlim1 on the pty, with its standard output a pipe (read end closed when the reader is gone)
// and the host's default for every signal; `keys` are typed once raw mode is on.
struct OutputRun {
  int status = -1;
  std::string out;
};
OutputRun run_on_pty(Pty& pty, testing::MachineFixture& machine, std::vector<std::string> arguments,
                     bool reader_gone, std::optional<rlim_t> file_size_limit,
                     std::string_view keys) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  if (reader_gone) ::close(out[0]);
  std::string machine_setting = "FARLIM_MACHINE=" + machine.image_path();
  std::vector<char*> argv{const_cast<char*>(FARLIM1_PATH)};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  char* envp[] = {machine_setting.data(), nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    if (file_size_limit) {
      const rlimit limit{*file_size_limit, *file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (::chdir(machine.dir().c_str()) != 0) ::_exit(120);
    ::dup2(pty.slave, 0);
    ::dup2(out[1], 1);
    ::dup2(::open("/dev/null", O_WRONLY), 2);
    ::execve(FARLIM1_PATH, argv.data(), envp);
    ::_exit(127);
  }
  ::close(out[1]);
  if (!keys.empty()) {
    for (int tries = 0; tries < 500 && (pty.settings().c_lflag & ICANON) != 0; ++tries)
      ::usleep(10'000);
    if (::write(pty.master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
      std::abort();
  }
  OutputRun run;
  if (!reader_gone) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      run.out.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
  }
  ::waitpid(child, &run.status, 0);
  return run;
}

// Output that no one reads any more, and a file that may not grow, are failures of a write
// that the run meets and goes on from, to its own end, with the terminal given back.
TEST(TerminalMode, AWriteThatTheHostRefusesEndsNoRunBehindItsBack) {
  {
    SCOPED_TRACE("the reader of standard output is gone");
    Pty pty;
    const termios before = pty.settings();
    testing::MachineFixture machine;  // no engine: the banner and the not-loaded text
    const OutputRun run = run_on_pty(pty, machine, {"/c"}, true, std::nullopt, "");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_TRUE(same_settings(pty.settings(), before));
  }
  {
    SCOPED_TRACE("the saved file may not grow");
    Pty pty;
    const termios before = pty.settings();
    testing::MachineFixture machine;
    machine.load_engine();
    {
      MachineImage image = machine.image();
      EngineBlock block = machine.block(image);
      image.write_word(block.defs_segment(), 0x030A, 0x2368);  // 'a' gives "h"
      image.write_word(block.defs_segment(), 0x030C, kDefinitionEnd);
      image.write_word(block.defs_segment(), *slot_of_key(0x1E61), 0x030A);
      block.set_word(engine_field::data_end, 0x030E);
      rebuild_free_area(block);
    }
    // The save fails for lack of room; Ctrl-C in the dialog then ends the run.
    const OutputRun run = run_on_pty(pty, machine, {"keys", "/s"}, false, 0, "\x03");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_NE(run.out.find("INSUFFICIENT SPACE"), std::string::npos) << run.out;
    EXPECT_TRUE(same_settings(pty.settings(), before));
  }
}

}  // namespace
}  // namespace farlim
