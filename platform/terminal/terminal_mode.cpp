#include "platform/terminal/terminal_mode.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>

#include "platform/host_error.h"
#include "platform/pc/text_screen.h"
#include "platform/signals/signals.h"

namespace farlim {
namespace {

// What a restore needs, set before raw mode is entered so that a handler sees it whole.
termios saved_settings{};
termios raw_settings{};  // as raw mode set them, for again()
int saved_input_fd = -1;
int cursor_fd = -1;                     // the output terminal, or -1
volatile std::sig_atomic_t armed = 0;   // a TerminalMode is in force
volatile std::sig_atomic_t raw_on = 0;  // its input is in raw mode

// The cursor below the last drawing, as the end of a run leaves it: the page's last row, then a
// new line.
constexpr char kBelowThePage[] = "\x1b[25;1H\r\n";
static_assert(kScreenRows == 25, "kBelowThePage names the page's last row");

std::terminate_handler previous_terminate = nullptr;

// What restore() does for the TerminalMode in force, safe to call from a signal handler.
void restore_terminal() noexcept {
  if (!armed) return;
  armed = 0;
  const int saved_errno = errno;
  if (raw_on) {
    raw_on = 0;
    ::tcsetattr(saved_input_fd, TCSANOW, &saved_settings);
  }
  if (cursor_fd >= 0) {
    static constexpr char kNormalAndVisible[] = "\x1b[m\x1b[?25h";
    [[maybe_unused]] const ssize_t n = ::write(cursor_fd, kNormalAndVisible, sizeof kNormalAndVisible - 1);
  }
  errno = saved_errno;
}

// The signals' last moment: the terminal given back, and for a message that ends the run the
// cursor below the run's last drawing when that drawing is on the terminal.
void give_back(bool below_drawing) noexcept {
  const bool drawn_live = armed && cursor_fd >= 0;
  restore_terminal();
  if (below_drawing && drawn_live) {
    [[maybe_unused]] const ssize_t n = ::write(cursor_fd, kBelowThePage, sizeof kBelowThePage - 1);
  }
}

[[noreturn]] void on_terminate() {
  restore_terminal();
  if (previous_terminate) previous_terminate();
  std::abort();
}

void on_exit() { restore_terminal(); }

// Whether a change of the terminal's settings from the background stops this process, as
// SIGTTOU at its default and not held back does.
bool stopped_by_terminal_output() {
  struct sigaction action {};
  sigset_t held;
  return ::sigaction(SIGTTOU, nullptr, &action) == 0 && action.sa_handler == SIG_DFL &&
         ::sigprocmask(SIG_BLOCK, nullptr, &held) == 0 && !sigismember(&held, SIGTTOU);
}

// The guards of every way out, set up with the first raw mode.
void guard_the_ways_out() {
  static bool guarded = false;
  if (guarded) return;
  guarded = true;
  set_last_moment(give_back);
  previous_terminate = std::set_terminate(on_terminate);
  std::atexit(on_exit);
}

}  // namespace

TerminalMode::TerminalMode(int input_fd, int output_fd, bool raw_output) {
  if (armed) return;
  guard_the_ways_out();
  owner_ = true;
  cursor_fd = output_fd >= 0 && ::isatty(output_fd) ? output_fd : -1;
  termios settings{};
  if (::tcgetattr(input_fd, &settings) == 0) {
    saved_settings = settings;
    saved_input_fd = input_fd;
    settings.c_iflag &= ~static_cast<tcflag_t>(
        IGNBRK | BRKINT | PARMRK |  // a break is no signal and no marked byte
        ISTRIP |                    // all eight bits of a byte (UTF-8, code page 437)
        INLCR | IGNCR | ICRNL |     // CR is Enter and LF Ctrl-Enter: they stay apart
        IXON | IXOFF);              // Ctrl-S and Ctrl-Q are keys, not flow control
    settings.c_lflag &= ~static_cast<tcflag_t>(
        ECHO | ECHONL |  // the program shows what it will, the terminal echoes nothing
        ICANON |         // every byte at once, not a line at a time
        ISIG |           // Ctrl-C, Ctrl-Z and Ctrl-\ are keys (Ctrl-C is Ctrl-Break)
        IEXTEN);         // Ctrl-V and Ctrl-O are keys, not the terminal's own editing
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    settings.c_cflag |= CS8;  // eight data bits, no parity
    // A line feed that the sender meant bare is not given a carriage return a second time.
    if (raw_output) settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // A read returns once one byte is there and never times out: the program polls first, so
    // it sleeps until a key comes and then takes all that came.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    raw_settings = settings;
    raw_on = 1;
    armed = 1;
    if (::tcsetattr(input_fd, TCSANOW, &settings) != 0) {
      raw_on = 0;
      armed = 0;
      throw HostError("cannot put the terminal into raw mode");
    }
    raw_ = true;
  }
  armed = 1;
}

TerminalMode::~TerminalMode() { restore(); }

void TerminalMode::again() {
  if (!owner_ || !raw_) return;
  // Continued in the background (bg), the change stops this process again (SIGTTOU) until fg
  // continues it in the foreground, where it is made; where SIGTTOU would not stop it, the
  // change would land under the shell, and waits for the next continue. A terminal that is not
  // this process's controlling one has no foreground of ours (tcgetpgrp fails).
  const pid_t foreground = ::tcgetpgrp(saved_input_fd);
  if (foreground > 0 && foreground != ::getpgrp() && !stopped_by_terminal_output()) return;
  ::tcsetattr(saved_input_fd, TCSANOW, &raw_settings);
}

void TerminalMode::restore() {
  if (!owner_) return;
  restore_terminal();
  raw_ = false;
}

}  // namespace farlim
