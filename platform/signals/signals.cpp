#include "platform/signals/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace farlim {
namespace {

constexpr std::array<int, kEndingSignalCount> kEndingSignals = {SIGINT, SIGTERM, SIGHUP};
constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::array<int, 2> kWakeSignals = {SIGWINCH, SIGCHLD};
// Ignored for writes that are to fail instead.
constexpr std::array<int, 2> kWriteSignals = {SIGPIPE, SIGXFSZ};

// How the program started, read before anything here first changes it.
struct Start {
  bool known[NSIG] = {};
  bool ignored[NSIG] = {};  // SIG_IGN then
  sigset_t mask{};
  bool mask_known = false;
};
Start at_start;

void note_start_mask() {
  if (at_start.mask_known) return;
  pthread_sigmask(SIG_SETMASK, nullptr, &at_start.mask);
  at_start.mask_known = true;
}

bool ignored_at_start(int signal_number) {
  if (!at_start.known[signal_number]) {
    struct sigaction now {};
    sigaction(signal_number, nullptr, &now);
    at_start.ignored[signal_number] = (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN;
    at_start.known[signal_number] = true;
  }
  return at_start.ignored[signal_number];
}

// Every change of a disposition goes through here, so that the start is known first.
void set_action(int signal_number, const struct sigaction& action, struct sigaction* previous) {
  note_start_mask();
  ignored_at_start(signal_number);
  sigaction(signal_number, &action, previous);
}

void set_handler(int signal_number, void (*handler)(int), int flags, const sigset_t& held,
                 struct sigaction* previous = nullptr) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = held;
  action.sa_flags = flags;
  set_action(signal_number, action, previous);
}

sigset_t no_signals() {
  sigset_t none;
  sigemptyset(&none);
  return none;
}

// The run that ends at its next wait.

volatile sig_atomic_t pending = 0;
volatile sig_atomic_t second_signal_waits = 0;  // let_second_signal_wait()
volatile sig_atomic_t stop_asked = 0;           // stop_at_next_wait()'s signals
volatile sig_atomic_t was_continued = 0;        // wake_when_continued()'s SIGCONT
std::array<int, 2> wake_pipe = {-1, -1};
std::atomic<LastMoment> last_moment{nullptr};
static_assert(std::atomic<LastMoment>::is_always_lock_free, "read in a signal handler");

void run_last_moment(bool below_drawing) {
  if (const LastMoment give_back = last_moment.load(std::memory_order_acquire))
    give_back(below_drawing);
}

void wake() {
  const int saved_errno = errno;
  if (wake_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

void on_ending_signal(int signal_number) {
  if (pending == 0 || second_signal_waits) {
    if (pending == 0) pending = signal_number;
    wake();
    return;
  }
  // The run did not come to its end: give back what it holds and die of the signal.
  run_last_moment(false);
  end_by_signal(signal_number);
}

void on_wake_only(int) { wake(); }

// Job control for a front end: the stop is taken at its wait.
constexpr std::array<int, 2> kStopSignals = {SIGTSTP, SIGTTIN};

void on_stop_signal(int) {
  stop_asked = 1;
  wake();
}

void on_continued(int) {
  was_continued = 1;
  wake();
}

// The mappings whose SIGBUS ends the run with its message or is survived; a slot is free while
// its begin is 0. The handler reads begin first, so the rest is written before begin is set.
struct GuardedMapping {
  std::atomic<std::uintptr_t> begin{0};
  std::size_t size = 0;
  bool survivable = false;
  std::atomic<bool> lost{false};
  int exit_status = 0;
  std::size_t length = 0;
  char message[4352] = {};  // a path of PATH_MAX and the words around it
};
std::array<GuardedMapping, kGuardedMappings> guarded;
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free, "read in a signal handler");
static_assert(std::atomic<bool>::is_always_lock_free, "written in a signal handler");

// The guarded mapping that this SIGBUS was raised for by the host, or null. Only a signal that
// the kernel raised (si_code above 0) carries the address; one sent by raise() or kill() does not.
GuardedMapping* guarded_mapping_of(int signal_number, const siginfo_t* info) {
  if (signal_number != SIGBUS || !info || info->si_code <= 0) return nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (GuardedMapping& mapping : guarded) {
    const std::uintptr_t begin = mapping.begin.load(std::memory_order_acquire);
    if (begin != 0 && address >= begin && address - begin < mapping.size) return &mapping;
  }
  return nullptr;
}

[[noreturn]] void end_on_guarded_fault(const GuardedMapping& mapping) {
  run_last_moment(true);
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, mapping.message, mapping.length);
  ::_exit(mapping.exit_status);
}

// Zeroed private pages in the lost file's place: the access that faulted is made again on them
// when the handler returns.
bool survive_fault(GuardedMapping& mapping) {
  void* begin = reinterpret_cast<void*>(mapping.begin.load(std::memory_order_acquire));
  if (::mmap(begin, mapping.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
             -1, 0) == MAP_FAILED)
    return false;
  mapping.lost.store(true, std::memory_order_release);
  return true;
}

GuardedMapping* free_guard_slot(const void* begin) {
  for (GuardedMapping& mapping : guarded)
    if (mapping.begin.load(std::memory_order_acquire) == reinterpret_cast<std::uintptr_t>(begin))
      return nullptr;  // guarded already
  for (GuardedMapping& mapping : guarded)
    if (mapping.begin.load(std::memory_order_acquire) == 0) return &mapping;
  return nullptr;
}

GuardedMapping* guard_of(const void* begin) {
  if (!begin) return nullptr;
  for (GuardedMapping& mapping : guarded)
    if (mapping.begin.load(std::memory_order_acquire) == reinterpret_cast<std::uintptr_t>(begin))
      return &mapping;
  return nullptr;
}

std::array<struct sigaction, kFatalSignals.size()> previous_fatal{};

// Gives back first, then lets the signal do what it did before (the default: die, perhaps with
// a core).
void on_fatal_signal(int signal_number, siginfo_t* info, void*) {
  if (GuardedMapping* mapping = guarded_mapping_of(signal_number, info)) {
    if (!mapping->survivable) end_on_guarded_fault(*mapping);
    if (survive_fault(*mapping)) return;
  }
  run_last_moment(false);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
    if (kFatalSignals[i] == signal_number) sigaction(signal_number, &previous_fatal[i], nullptr);
  raise(signal_number);
}

// The end at once, as an edit has it.

EndAtOnce::First end_at_once_first = nullptr;

void on_signal_ending_at_once(int signal_number) {
  if (end_at_once_first) end_at_once_first(signal_number);
  end_by_signal(signal_number);
}

}  // namespace

void end_runs_at_next_wait() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) wake_pipe = {fds[0], fds[1]};
  const sigset_t none = no_signals();
  for (const int signal_number : kEndingSignals)
    if (!ignored_at_start(signal_number))
      set_handler(signal_number, on_ending_signal, SA_RESTART, none);
  for (const int signal_number : kWakeSignals)
    set_handler(signal_number, on_wake_only, SA_RESTART, none);
  // Output whose reader is gone, and a file past the size limit, are refused writes (EPIPE,
  // EFBIG) that the run reports and goes on from, not deaths that leave the terminal raw.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int signal_number : kWriteSignals) set_action(signal_number, ignore, nullptr);
  // A fatal signal's handler is told where the fault lay.
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    set_action(kFatalSignals[i], action, &previous_fatal[i]);
  }
}

int signal_wake_fd() { return wake_pipe[0]; }

void drain_signal_wake() {
  if (wake_pipe[0] < 0) return;
  char bytes[64];
  while (::read(wake_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

int pending_signal() { return pending; }

void set_last_moment(LastMoment give_back) noexcept {
  last_moment.store(give_back, std::memory_order_release);
}

void ignore_file_size_limit() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  set_action(SIGXFSZ, ignore, nullptr);
}

bool guard_mapping(const void* begin, std::size_t size, std::string_view message,
                   int exit_status) noexcept {
  GuardedMapping* mapping = free_guard_slot(begin);
  if (!mapping || !begin) return false;
  mapping->size = size;
  mapping->survivable = false;
  mapping->lost.store(false, std::memory_order_relaxed);
  mapping->exit_status = exit_status;
  mapping->length = std::min(message.size(), sizeof mapping->message - 1);
  std::copy_n(message.data(), mapping->length, mapping->message);
  if (mapping->length == 0 || mapping->message[mapping->length - 1] != '\n')
    mapping->message[mapping->length++] = '\n';  // a cut message still ends its line
  mapping->begin.store(reinterpret_cast<std::uintptr_t>(begin), std::memory_order_release);
  return true;
}

bool guard_mapping_survivable(const void* begin, std::size_t size) noexcept {
  GuardedMapping* mapping = free_guard_slot(begin);
  if (!mapping || !begin) return false;
  mapping->size = size;
  mapping->survivable = true;
  mapping->lost.store(false, std::memory_order_relaxed);
  mapping->length = 0;
  mapping->begin.store(reinterpret_cast<std::uintptr_t>(begin), std::memory_order_release);
  return true;
}

bool mapping_lost(const void* begin) noexcept {
  const GuardedMapping* mapping = guard_of(begin);
  return mapping && mapping->lost.load(std::memory_order_acquire);
}

void unguard_mapping(const void* begin) noexcept {
  if (GuardedMapping* mapping = guard_of(begin))
    mapping->begin.store(0, std::memory_order_release);
}

void stop_at_next_wait() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  const sigset_t none = no_signals();
  for (const int signal_number : kStopSignals)
    if (!ignored_at_start(signal_number))
      set_handler(signal_number, on_stop_signal, SA_RESTART, none);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  set_action(SIGTTOU, ignore, nullptr);
}

bool stop_pending() { return stop_asked != 0; }

void stop_now() {
  stop_asked = 0;
  raise(SIGSTOP);
}

void wake_when_continued() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  set_handler(SIGCONT, on_continued, SA_RESTART, no_signals());
}

bool continued() {
  if (!was_continued) return false;
  was_continued = 0;
  return true;
}

void let_second_signal_wait() { second_signal_waits = 1; }

EndAtOnce::EndAtOnce(First first) {
  SignalsHeld held;
  end_at_once_first = first;
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signal_number : kEndingSignals) sigaddset(&ending, signal_number);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    const int signal_number = kEndingSignals[i];
    sigaction(signal_number, nullptr, &previous_[i]);
    if (!ignored_at_start(signal_number))
      set_handler(signal_number, on_signal_ending_at_once, 0, ending);
  }
}

EndAtOnce::~EndAtOnce() {
  SignalsHeld held;
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
    sigaction(kEndingSignals[i], &previous_[i], nullptr);
  end_at_once_first = nullptr;
}

void end_by_signal(int signal_number) noexcept {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  ::_exit(128 + signal_number);  // not reached where the default action ends the process
}

InterruptsIgnored::InterruptsIgnored() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  set_action(SIGINT, ignore, &interrupt_);
  set_action(SIGQUIT, ignore, &quit_);
}

InterruptsIgnored::~InterruptsIgnored() {
  sigaction(SIGINT, &interrupt_, nullptr);
  sigaction(SIGQUIT, &quit_, nullptr);
}

SignalsHeld::SignalsHeld() {
  note_start_mask();
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

void reset_signals_for_child(Child child) noexcept {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (!at_start.known[signal_number]) continue;  // never set here: as it was inherited
    const bool write_signal = std::find(kWriteSignals.begin(), kWriteSignals.end(),
                                        signal_number) != kWriteSignals.end();
    const bool passed_on =
        child == Child::same_job && at_start.ignored[signal_number] && !write_signal;
    action.sa_handler = passed_on ? SIG_IGN : SIG_DFL;
    sigaction(signal_number, &action, nullptr);
  }
  if (at_start.mask_known) {
    sigprocmask(SIG_SETMASK, &at_start.mask, nullptr);
  } else {
    const sigset_t none = no_signals();
    sigprocmask(SIG_SETMASK, &none, nullptr);
  }
}

}  // namespace farlim
