#include "platform/session/command_start.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_error.h"
#include "platform/session/session_io.h"
#include "platform/signals/signals.h"

extern char** environ;

namespace farlim {
namespace {

// The window of a session whose input is no terminal: the PC's text screen.
constexpr winsize kDefaultWindow = {25, 80, 0, 0};

// The master side of a new pseudo-terminal, and its slave opened (not as our controlling terminal).
struct PseudoTerminal {
  int master = -1;
  int slave = -1;
};

PseudoTerminal open_pseudo_terminal() {
  const auto refuse = [](int master) {
    const int error = errno;
    if (master >= 0) ::close(master);
    throw HostError("no pseudo-terminal to be had: " + cause(error));
  };
  PseudoTerminal pty;
  pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.master < 0) refuse(-1);
  char name[128];
  if (::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0 ||
      ::ptsname_r(pty.master, name, sizeof name) != 0)
    refuse(pty.master);
  // Without O_CLOEXEC: the child makes it its standard input, output and error; the parent
  // closes its copy as soon as the child is forked.
  pty.slave = ::open(name, O_RDWR | O_NOCTTY);
  if (pty.slave < 0) refuse(pty.master);
  // Non-blocking: a command that reads slowly holds up neither its output nor the user's keys.
  const int flags = ::fcntl(pty.master, F_GETFL);
  if (flags < 0 || ::fcntl(pty.master, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(pty.slave);
    refuse(pty.master);
  }
  return pty;
}

// This process's environment with the session's settings laid over it.
std::vector<std::string> command_environment(const SessionCommand& command) {
  std::vector<std::string> entries;
  const auto replaced = [&command](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& [given, value] : command.environment)
      if (given == name) return true;
    return false;
  };
  for (char** entry = environ; *entry; ++entry)
    if (!replaced(*entry)) entries.emplace_back(*entry);
  for (const auto& [name, value] : command.environment) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (std::string& text : strings) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// In the child, between fork and exec: only async-signal-safe calls. A failure is told to the
// parent as its errno through report_fd, which exec closes when it succeeds.
[[noreturn]] void become_command(int slave, int report_fd, char* const* argv,
                                 char* const* envp) {
  if (::setsid() >= 0 && ::ioctl(slave, TIOCSCTTY, 0) == 0 && ::dup2(slave, 0) == 0 &&
      ::dup2(slave, 1) == 1 && ::dup2(slave, 2) == 2) {
    if (slave > 2) ::close(slave);
    reset_signals_for_child(Child::own_terminal);
    ::execvpe(argv[0], argv, envp);
  }
  const int error = errno;
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

CommandTerminal open_command_terminal(int input_fd) {
  const PseudoTerminal pty = open_pseudo_terminal();
  CommandTerminal terminal{pty.master, pty.slave, user_window(input_fd)};
  termios settings{};
  if (::isatty(input_fd) && ::tcgetattr(input_fd, &settings) == 0)
    ::tcsetattr(terminal.slave, TCSANOW, &settings);
  ::ioctl(terminal.slave, TIOCSWINSZ, &terminal.window);
  return terminal;
}

winsize user_window(int input_fd) {
  winsize window{};
  if (::isatty(input_fd) && ::ioctl(input_fd, TIOCGWINSZ, &window) == 0 && window.ws_row > 0 &&
      window.ws_col > 0)
    return window;
  return kDefaultWindow;
}

bool same_window(const winsize& a, const winsize& b) {
  return a.ws_row == b.ws_row && a.ws_col == b.ws_col && a.ws_xpixel == b.ws_xpixel &&
         a.ws_ypixel == b.ws_ypixel;
}

pid_t start_command(const SessionCommand& command, int slave) {
  std::vector<std::string> argument_strings = command.arguments;
  std::vector<std::string> environment_strings = command_environment(command);
  const std::vector<char*> argv = pointers(argument_strings);
  const std::vector<char*> envp = pointers(environment_strings);
  const std::string& name = command.arguments.front();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    throw HostError("cannot start " + name + ": " + cause(errno));
  pid_t child = -1;
  int fork_error = 0;
  {
    // No handler of ours runs in the child before its signals are as the program started.
    SignalsHeld held;
    child = ::fork();
    if (child == 0) become_command(slave, report[1], argv.data(), envp.data());
    fork_error = errno;
  }
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    throw HostError("cannot start " + name + ": " + cause(fork_error));
  }
  int exec_error = 0;
  const ssize_t got = read_some(report[0], &exec_error, sizeof exec_error);
  ::close(report[0]);
  if (got <= 0) return child;  // closed by a successful exec
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  throw CommandNotStarted("cannot run " + name + ": " + cause(exec_error),
                          exec_error == ENOENT ? 127 : 126);
}

int status_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

}  // namespace farlim
