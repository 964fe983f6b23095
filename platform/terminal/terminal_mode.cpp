#include "platform/terminal/terminal_mode.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "platform/host_error.h"
#include "platform/pc/text_screen.h"

namespace farlim {
namespace {

// What a restore needs, set before raw mode is entered so that a handler sees it whole.
termios saved_settings{};
int saved_input_fd = -1;
int cursor_fd = -1;                     // the output terminal, or -1
volatile std::sig_atomic_t armed = 0;   // a TerminalMode is in force
volatile std::sig_atomic_t raw_on = 0;  // its input is in raw mode

volatile std::sig_atomic_t pending = 0;
std::array<int, 2> wake_pipe = {-1, -1};

// The mapping whose SIGBUS ends the run with its message; begin 0 while there is none. The
// handler reads begin first, so the rest is written before begin is set.
struct GuardedMapping {
  std::atomic<std::uintptr_t> begin{0};
  std::size_t size = 0;
  int exit_status = 0;
  std::size_t length = 0;
  char message[4352] = {};  // a path of PATH_MAX and the words around it
};
GuardedMapping guarded;
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free, "read in a signal handler");

// The cursor below the last drawing, as the end of a run leaves it: the page's last row, then a
// new line.
constexpr char kBelowThePage[] = "\x1b[25;1H\r\n";
static_assert(kScreenRows == 25, "kBelowThePage names the page's last row");

constexpr std::array<int, 3> kEndingSignals = {SIGINT, SIGTERM, SIGHUP};
constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
std::array<struct sigaction, kFatalSignals.size()> previous_fatal{};
std::terminate_handler previous_terminate = nullptr;

void wake() {
  const int saved_errno = errno;
  if (wake_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

void on_ending_signal(int signal_number) {
  if (pending == 0) {
    pending = signal_number;
    wake();
    return;
  }
  // The run did not come to its end: give the terminal back and die of the signal.
  restore_terminal();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void on_wake_only(int) { wake(); }

// Whether the host raised this SIGBUS for an address in the guarded mapping. Only a signal that
// the kernel raised (si_code above 0) carries the address; one sent by raise() or kill() does not.
bool in_guarded_mapping(int signal_number, const siginfo_t* info) {
  const std::uintptr_t begin = guarded.begin.load(std::memory_order_acquire);
  if (signal_number != SIGBUS || !info || info->si_code <= 0 || begin == 0) return false;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  return address >= begin && address - begin < guarded.size;
}

[[noreturn]] void end_on_guarded_fault() {
  const bool drawn_live = armed && cursor_fd >= 0;  // the run's last drawing is on the terminal
  restore_terminal();
  if (drawn_live) {
    [[maybe_unused]] const ssize_t n = ::write(cursor_fd, kBelowThePage, sizeof kBelowThePage - 1);
  }
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, guarded.message, guarded.length);
  ::_exit(guarded.exit_status);
}

// Restores, then lets the signal do what it did before (the default: die, perhaps with a core).
void on_fatal_signal(int signal_number, siginfo_t* info, void*) {
  if (in_guarded_mapping(signal_number, info)) end_on_guarded_fault();
  restore_terminal();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
    if (kFatalSignals[i] == signal_number) sigaction(signal_number, &previous_fatal[i], nullptr);
  std::raise(signal_number);
}

[[noreturn]] void on_terminate() {
  restore_terminal();
  if (previous_terminate) previous_terminate();
  std::abort();
}

void on_exit() { restore_terminal(); }

void handle(int signal_number, void (*handler)(int), struct sigaction* previous = nullptr) {
  struct sigaction action{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, previous);
}

// A fatal signal's handler is told where the fault lay.
void handle_fatal(int signal_number, void (*handler)(int, siginfo_t*, void*),
                  struct sigaction* previous) {
  struct sigaction action{};
  action.sa_sigaction = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;
  sigaction(signal_number, &action, previous);
}

}  // namespace

TerminalMode::TerminalMode(int input_fd, int output_fd, bool raw_output) {
  if (armed) return;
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

void TerminalMode::restore() {
  if (!owner_) return;
  restore_terminal();
  raw_ = false;
}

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

void install_signal_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) wake_pipe = {fds[0], fds[1]};
  for (int signal_number : kEndingSignals) handle(signal_number, on_ending_signal);
  handle(SIGWINCH, on_wake_only);
  handle(SIGCHLD, on_wake_only);
  // Output whose reader is gone, and a file past the size limit, are refused writes (EPIPE,
  // EFBIG) that the run reports and goes on from, not deaths that leave the terminal raw.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
    handle_fatal(kFatalSignals[i], on_fatal_signal, &previous_fatal[i]);
  previous_terminate = std::set_terminate(on_terminate);
  std::atexit(on_exit);
}

bool guard_mapping(const void* begin, std::size_t size, std::string_view message,
                   int exit_status) noexcept {
  if (guarded.begin.load(std::memory_order_acquire) != 0) return false;
  guarded.size = size;
  guarded.exit_status = exit_status;
  guarded.length = std::min(message.size(), sizeof guarded.message - 1);
  std::copy_n(message.data(), guarded.length, guarded.message);
  if (guarded.length == 0 || guarded.message[guarded.length - 1] != '\n')
    guarded.message[guarded.length++] = '\n';  // a cut message still ends its line
  guarded.begin.store(reinterpret_cast<std::uintptr_t>(begin), std::memory_order_release);
  return true;
}

void unguard_mapping(const void* begin) noexcept {
  auto expected = reinterpret_cast<std::uintptr_t>(begin);
  guarded.begin.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

int signal_wake_fd() { return wake_pipe[0]; }

void drain_signal_wake() {
  if (wake_pipe[0] < 0) return;
  char bytes[64];
  while (::read(wake_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

int pending_signal() { return pending; }

void reset_signals_for_child() noexcept {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  const auto reset = [&action](int signal_number) { sigaction(signal_number, &action, nullptr); };
  for (int signal_number : kEndingSignals) reset(signal_number);
  for (int signal_number : kFatalSignals) reset(signal_number);
  for (int signal_number : {SIGWINCH, SIGCHLD, SIGPIPE, SIGXFSZ}) reset(signal_number);
}

}  // namespace farlim
