#include "platform/terminal_mode.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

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
    install_signal_handlers();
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

}  // namespace
}  // namespace farlim
