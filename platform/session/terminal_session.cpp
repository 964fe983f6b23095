#include "platform/session/terminal_session.h"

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
#include <optional>
#include <string_view>

#include "platform/host_error.h"
#include "platform/session/command_start.h"
#include "platform/session/session_end.h"
#include "platform/session/session_io.h"
#include "platform/signals/signals.h"
#include "platform/terminal/terminal_mode.h"

namespace farlim {
namespace {

using Clock = std::chrono::steady_clock;

// At most one pipe buffer's atomic write after POLLOUT: a write to a pipe then never blocks.
constexpr std::size_t kUserWriteBytes = PIPE_BUF;
// A key that a read cut (the filter holds its first bytes) waits this long for its rest.
constexpr auto kRestWait = std::chrono::milliseconds(50);

// The session at work: one poll over the user's keys, the command's output, the user's output
// and the signal wake pipe.
class SessionLoop {
 public:
  // window: the size that the command's terminal was given, which a resize since then changes.
  SessionLoop(int input_fd, int output_fd, int master, pid_t child, KeyFilter& filter,
              const winsize& window, TerminalMode& mode)
      : input_fd_(input_fd),
        output_fd_(output_fd),
        master_(master),
        child_(child),
        filter_(filter),
        keys_from_terminal_(::isatty(input_fd)),
        window_(window),
        mode_(mode) {}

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
    const int ready = ::poll(watch, kWatchCount, timeout(keys, draining && output, before));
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
    if (draining && !output_done_ && drain_.over_after(output, got_output, before, Clock::now()))
      output_done_ = true;
  }

  // How long the wait may take (-1: until something comes): the drain's time, and the time
  // left for a cut key's rest. That wait runs while keys are read: a rest that a full queue
  // holds back in the input is not missed.
  int timeout(bool keys, bool drain_timed, Clock::time_point now) {
    int timeout = drain_timed ? drain_.timeout(now) : -1;
    if (rest_due_ && !keys) rest_due_ = now + kRestWait;
    if (rest_due_ && keys) {
      const int rest_ms = milliseconds_until(*rest_due_, now);
      timeout = timeout < 0 ? rest_ms : std::min(timeout, rest_ms);
    }
    return timeout;
  }

  void on_wake() {
    drain_signal_wake();
    if (continued()) mode_.again();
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
    drain_.begin(Clock::now());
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
    write_to_command();  // at once: the master is non-blocking
  }

  // A terminal that ends its input has hung up; piped keys end with the terminal's end of file.
  void keys_end() {
    keys_ended_ = true;
    rest_not_come();  // no rest can come now
    if (keys_from_terminal_) {
      user_gone_ = true;
      return;
    }
    termios settings{};
    if (::tcgetattr(master_, &settings) == 0)
      send_to_command(end_of_file_bytes(settings, last_to_command_));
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

  const int input_fd_;
  const int output_fd_;
  const int master_;
  const pid_t child_;
  KeyFilter& filter_;
  const bool keys_from_terminal_;
  winsize window_;
  TerminalMode& mode_;  // the user's terminal, raw again after a stop

  ByteQueue to_command_;
  ByteQueue to_user_;
  std::string typed_;  // what the filter made of one read
  std::string told_;   // and what it has for the user
  std::optional<unsigned char> last_to_command_;  // the last byte the command was sent

  bool keys_ended_ = false;
  bool user_gone_ = false;    // the user's terminal hung up
  bool output_done_ = false;  // the master is read no more
  bool command_ended_ = false;
  int status_ = 0;
  OutputDrain drain_;
  bool read_going_out_ = false;  // the filter gives out a read: it may keep part for room
  std::optional<Clock::time_point> rest_due_;  // when the bytes of a cut key pass as typed
};

}  // namespace

TerminalSession::TerminalSession(const SessionCommand& command, int input_fd, int output_fd)
    : input_fd_(input_fd), output_fd_(output_fd) {
  end_runs_at_next_wait();
  // Before raw mode: the command's terminal starts with the user's settings.
  const CommandTerminal terminal = open_command_terminal(input_fd);
  master_ = terminal.master;
  window_ = terminal.window;
  try {
    if (command.arguments.empty()) throw HostError("no command to run");
    child_ = start_command(command, terminal.slave);
  } catch (...) {
    ::close(terminal.slave);
    ::close(master_);
    master_ = -1;
    throw;
  }
  // Only the command holds its terminal now: its end and its children's show as EIO.
  ::close(terminal.slave);
}

TerminalSession::~TerminalSession() {
  if (master_ >= 0) ::close(master_);
}

int TerminalSession::run(KeyFilter& filter) {
  // No cursor of ours to show again at the end: what reaches the user's terminal is the
  // command's output alone.
  TerminalMode mode(input_fd_, -1, true);
  wake_when_continued();
  // From the size the command's terminal was given: a resize since then is passed on.
  SessionLoop loop(input_fd_, output_fd_, master_, child_, filter, window_, mode);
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
