#include "platform/session/terminal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/host_error.h"
#include "platform/signals/signals.h"
#include "platform/terminal/terminal_mode.h"

extern char** environ;

namespace farlim {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes taken from the user or from the command at one read.
constexpr std::size_t kReadBytes = 16 * 1024;
// A side is not read while the queue it feeds holds this much: the other side catches up first.
constexpr std::size_t kQueueLimit = 64 * 1024;
// At most one pipe buffer's atomic write after POLLOUT: a write to a pipe then never blocks.
constexpr std::size_t kUserWriteBytes = PIPE_BUF;
// After the command's end, the others that hold its terminal are read until they are quiet this
// long, and for this long at most (time spent waiting for the user's side does not count).
constexpr auto kDrainQuiet = std::chrono::milliseconds(100);
constexpr auto kDrainLimit = std::chrono::milliseconds(1000);
// A key that a read cut (the filter holds its first bytes) waits this long for its rest.
constexpr auto kRestWait = std::chrono::milliseconds(50);
// The window of a session whose input is no terminal: the PC's text screen.
constexpr winsize kDefaultWindow = {25, 80, 0, 0};


// read(2) and write(2) with EINTR retried: the count, or -1 with errno kept.
ssize_t read_some(int fd, void* bytes, std::size_t count) {
  ssize_t n;
  do n = ::read(fd, bytes, count);
  while (n < 0 && errno == EINTR);
  return n;
}
ssize_t write_some(int fd, const void* bytes, std::size_t count) {
  ssize_t n;
  do n = ::write(fd, bytes, count);
  while (n < 0 && errno == EINTR);
  return n;
}
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// What one side has yet to take, in order; sent from the front.
class ByteQueue {
 public:
  bool empty() const { return start_ == bytes_.size(); }
  std::size_t size() const { return bytes_.size() - start_; }
  std::string_view front() const { return std::string_view(bytes_).substr(start_); }
  void append(std::string_view more) { bytes_.append(more); }
  void consume(std::size_t count) {
    start_ += count;
    if (empty()) {
      clear();
    } else if (start_ >= kQueueLimit && start_ >= bytes_.size() / 2) {
      bytes_.erase(0, start_);  // the sent part goes once it outweighs the rest
      start_ = 0;
    }
  }
  void clear() {
    bytes_.clear();
    start_ = 0;
  }

 private:
  std::string bytes_;
  std::size_t start_ = 0;
};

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

// The user's window, or the PC's screen when input is no terminal (or does not tell its size).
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

// Forks the command onto the slave; returns its process id once exec has succeeded.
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

// The session at work: one poll over the user's keys, the command's output, the user's output
// and the signal wake pipe.
class SessionLoop {
 public:
  // window: the size that the command's terminal was given, which a resize since then changes.
  SessionLoop(int input_fd, int output_fd, int master, pid_t child, KeyFilter& filter,
              const winsize& window)
      : input_fd_(input_fd),
        output_fd_(output_fd),
        master_(master),
        child_(child),
        filter_(filter),
        keys_from_terminal_(::isatty(input_fd)),
        window_(window) {}

  struct Ending {
    int status;
    bool hang_up;  // the command may still run: its terminal is to be hung up
  };

  Ending run() {
    for (;;) {
      if (const int signal_number = pending_signal()) return {128 + signal_number, true};
      if (user_gone_) return {128 + SIGHUP, true};
      if (command_ended_ && output_done_ && to_user_.empty()) return {status_, false};
      poll_once();
    }
  }

 private:
  enum Watch { kKeys, kOutput, kUser, kWake, kWatchCount };

  bool reading_keys() const {
    return !keys_ended_ && !command_ended_ && !output_done_ && to_command_.size() < kQueueLimit &&
           !filter_.has_unsent();
  }
  bool reading_output() const { return !output_done_ && to_user_.size() < kQueueLimit; }

  void poll_once() {
    const bool keys = reading_keys();
    const bool output = reading_output();
    const bool to_command = !output_done_ && !to_command_.empty();
    // The drain is timed from the first wait after the command's end, not from one it ended in.
    const bool draining = command_ended_ && !output_done_;
    pollfd watch[kWatchCount] = {
        {keys ? input_fd_ : -1, POLLIN, 0},
        {output || to_command ? master_ : -1,
         static_cast<short>((output ? POLLIN : 0) | (to_command ? POLLOUT : 0)), 0},
        {to_user_.empty() ? -1 : output_fd_, POLLOUT, 0},
        {signal_wake_fd(), POLLIN, 0},
    };
    const Clock::time_point before = Clock::now();
    int timeout = draining && output ? drain_timeout(before) : -1;
    // The wait for a cut key's rest runs while keys are read: a rest that a full queue holds
    // back in the input is not missed.
    if (rest_due_ && !keys) rest_due_ = before + kRestWait;
    if (rest_due_ && keys) {
      const int rest_ms = milliseconds_until(*rest_due_, before);
      timeout = timeout < 0 ? rest_ms : std::min(timeout, rest_ms);
    }
    const int ready = ::poll(watch, kWatchCount, timeout);
    if (ready < 0 && errno != EINTR) throw HostError("session: poll failed: " + cause(errno));
    if (ready < 0) return;  // a signal: its wake byte is read next time

    const auto came = [&watch](Watch which, short events) {
      return watch[which].fd >= 0 &&
             (watch[which].revents & (events | POLLHUP | POLLERR | POLLNVAL));
    };
    if (came(kWake, POLLIN)) on_wake();
    if (came(kUser, POLLOUT)) write_to_user();
    if (to_command && came(kOutput, POLLOUT)) {
      write_to_command();
      give_out_unsent();
    }
    if (came(kKeys, POLLIN)) {
      read_keys();
    } else if (rest_due_ && Clock::now() >= *rest_due_) {
      rest_not_come();
    }
    bool got_output = false;
    if (output && came(kOutput, POLLIN)) got_output = read_output();
    if (draining && !output_done_) count_drain(output, got_output, before);
  }

  void on_wake() {
    drain_signal_wake();
    reap();
    follow_window();
  }

  void reap() {
    if (command_ended_) return;
    int wait_status = 0;
    if (::waitpid(child_, &wait_status, WNOHANG) != child_) return;
    command_ended_ = true;
    status_ = status_of(wait_status);
    to_command_.clear();  // no one left to type for
    quiet_since_ = Clock::now();
  }

  // A resize of the user's window reaches the command as its own (the kernel sends it SIGWINCH).
  void follow_window() {
    if (!keys_from_terminal_) return;
    const winsize now = user_window(input_fd_);
    if (same_window(now, window_)) return;
    window_ = now;
    ::ioctl(master_, TIOCSWINSZ, &window_);
  }

  void read_keys() {
    std::uint8_t bytes[kReadBytes];
    const ssize_t got = read_some(input_fd_, bytes, sizeof bytes);
    if (got < 0 && would_block()) return;
    if (got <= 0) return keys_end();
    typed_.clear();
    told_.clear();
    filter_.typed(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(got)),
                  kQueueLimit - to_command_.size(), typed_, told_);
    read_going_out_ = true;
    pass_on_filtered();
    give_out_unsent();
  }

  // What the filter kept of a read for want of room goes out as the command takes the queue.
  void give_out_unsent() {
    while (!command_ended_ && filter_.has_unsent() && to_command_.size() < kQueueLimit) {
      typed_.clear();
      told_.clear();
      filter_.go_on(kQueueLimit - to_command_.size(), typed_, told_);
      pass_on_filtered();
    }
    // Once all of a read is out, a key that it cut waits for its rest from then on.
    if (!read_going_out_ || filter_.has_unsent()) return;
    read_going_out_ = false;
    rest_due_.reset();
    if (filter_.awaiting_rest()) rest_due_ = Clock::now() + kRestWait;
  }

  void rest_not_come() {
    rest_due_.reset();
    if (command_ended_ || !filter_.awaiting_rest()) return;
    typed_.clear();
    told_.clear();
    filter_.rest_not_come(typed_, told_);
    pass_on_filtered();
  }

  void pass_on_filtered() {
    if (!told_.empty()) to_user_.append(told_);
    send_to_command(typed_);
  }

  void send_to_command(std::string_view bytes) {
    if (bytes.empty()) return;
    to_command_.append(bytes);
    last_to_command_ = static_cast<unsigned char>(bytes.back());
    sent_any_ = true;
    write_to_command();  // at once: the master is non-blocking
  }

  // A terminal that ends its input has hung up. Piped keys end with the terminal's end of file:
  // in canonical mode a line already begun needs the EOF character twice, once to pass the
  // line and once to be read as the end; a program in raw mode gets it once, as a typed ^D.
  void keys_end() {
    keys_ended_ = true;
    rest_not_come();  // no rest can come now
    if (keys_from_terminal_) {
      user_gone_ = true;
      return;
    }
    termios settings{};
    if (::tcgetattr(master_, &settings) != 0) return;
    const cc_t eof = settings.c_cc[VEOF];
    if (eof == _POSIX_VDISABLE) return;
    const bool canonical = (settings.c_lflag & ICANON) != 0;
    const std::string ending(canonical && !at_line_start(settings) ? 2 : 1, static_cast<char>(eof));
    send_to_command(ending);
  }

  bool at_line_start(const termios& settings) const {
    if (!sent_any_) return true;
    const auto is = [this](cc_t c) { return c != _POSIX_VDISABLE && last_to_command_ == c; };
    const bool carriage_return_ends =
        (settings.c_iflag & ICRNL) != 0 && (settings.c_iflag & IGNCR) == 0;
    return last_to_command_ == '\n' || (carriage_return_ends && last_to_command_ == '\r') ||
           is(settings.c_cc[VEOL]) || is(settings.c_cc[VEOL2]) || is(settings.c_cc[VEOF]);
  }

  void write_to_command() {
    while (!to_command_.empty()) {
      const std::string_view front = to_command_.front();
      const ssize_t n = write_some(master_, front.data(), front.size());
      if (n > 0) {
        to_command_.consume(static_cast<std::size_t>(n));
      } else if (n < 0 && would_block()) {
        return;  // POLLOUT says when it takes more
      } else {
        to_command_.clear();  // the terminal has no reader left
        return;
      }
    }
  }

  // True when output came.
  bool read_output() {
    char bytes[kReadBytes];
    const ssize_t got = read_some(master_, bytes, sizeof bytes);
    if (got > 0) {
      to_user_.append(std::string_view(bytes, static_cast<std::size_t>(got)));
      return true;
    }
    // EIO: no process holds the command's terminal any more.
    if (got == 0 || !would_block()) {
      output_done_ = true;
      to_command_.clear();
    }
    return false;
  }

  void write_to_user() {
    const std::string_view front = to_user_.front().substr(0, kUserWriteBytes);
    const ssize_t n = write_some(output_fd_, front.data(), front.size());
    if (n > 0) {
      to_user_.consume(static_cast<std::size_t>(n));
    } else if (n < 0 && !would_block()) {
      throw HostError("cannot pass on the command's output: " + cause(errno));
    }
  }

  static int milliseconds_until(Clock::time_point when, Clock::time_point now) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, kRestWait.count()));
  }

  // The bounded drain after the command's end: while the master is read, poll no longer than
  // the quiet time or the reading time left, whichever ends first.
  int drain_timeout(Clock::time_point now) const {
    const auto left = std::min(drain_left_, kDrainQuiet - (now - quiet_since_));
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, kDrainLimit.count()));
  }

  void count_drain(bool read_output, bool got_output, Clock::time_point before) {
    const Clock::time_point now = Clock::now();
    if (!read_output || got_output) quiet_since_ = now;
    if (!read_output) return;
    drain_left_ -= now - before;
    if (drain_left_ <= Clock::duration::zero() || now - quiet_since_ >= kDrainQuiet)
      output_done_ = true;
  }

  const int input_fd_;
  const int output_fd_;
  const int master_;
  const pid_t child_;
  KeyFilter& filter_;
  const bool keys_from_terminal_;
  winsize window_;

  ByteQueue to_command_;
  ByteQueue to_user_;
  std::string typed_;  // what the filter made of one read
  std::string told_;   // and what it has for the user
  unsigned char last_to_command_ = 0;
  bool sent_any_ = false;

  bool keys_ended_ = false;
  bool user_gone_ = false;    // the user's terminal hung up
  bool output_done_ = false;  // the master is read no more
  bool command_ended_ = false;
  int status_ = 0;
  Clock::time_point quiet_since_{};
  Clock::duration drain_left_ = kDrainLimit;
  bool read_going_out_ = false;  // the filter gives out a read: it may keep part for room
  std::optional<Clock::time_point> rest_due_;  // when the bytes of a cut key pass as typed
};

}  // namespace

TerminalSession::TerminalSession(const SessionCommand& command, int input_fd, int output_fd)
    : input_fd_(input_fd), output_fd_(output_fd) {
  end_runs_at_next_wait();
  const PseudoTerminal pty = open_pseudo_terminal();
  master_ = pty.master;
  // Read before raw mode: the command's terminal starts as the user's was (as script(1) does).
  termios settings{};
  if (::isatty(input_fd) && ::tcgetattr(input_fd, &settings) == 0)
    ::tcsetattr(pty.slave, TCSANOW, &settings);
  window_ = user_window(input_fd);
  ::ioctl(pty.slave, TIOCSWINSZ, &window_);
  try {
    if (command.arguments.empty()) throw HostError("no command to run");
    child_ = start_command(command, pty.slave);
  } catch (...) {
    ::close(pty.slave);
    ::close(master_);
    master_ = -1;
    throw;
  }
  // Only the command holds its terminal now: its end and its children's show as EIO.
  ::close(pty.slave);
}

TerminalSession::~TerminalSession() {
  if (master_ >= 0) ::close(master_);
}

int TerminalSession::run(KeyFilter& filter) {
  // No cursor of ours to show again at the end: what reaches the user's terminal is the
  // command's output alone.
  TerminalMode mode(input_fd_, -1, true);
  // From the size the command's terminal was given: a resize since then is passed on.
  SessionLoop loop(input_fd_, output_fd_, master_, child_, filter, window_);
  const auto [status, hang_up] = loop.run();
  if (hang_up) {
    // The command's terminal closes under it: the kernel sends it SIGHUP.
    ::close(master_);
    master_ = -1;
  }
  return status;
}

bool TerminalSession::in_foreground(long pid) const {
  if (master_ < 0 || pid <= 0) return false;
  const pid_t group = ::tcgetpgrp(master_);
  return group > 0 && ::getpgid(static_cast<pid_t>(pid)) == group;
}

long current_process_id() { return static_cast<long>(::getpid()); }

}  // namespace farlim
