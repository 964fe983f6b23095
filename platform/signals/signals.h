// The signals of this process, set in one place for every program: how SIGINT, SIGTERM and
// SIGHUP end a run, what only wakes a wait, what a fatal signal gives back first, and what a
// child starts with. An ending signal that was ignored when the program started (under nohup,
// or as a shell's background job) stays ignored: no handler here takes it over.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string_view>

namespace farlim {

// A run that ends at its next wait (farlim1, farlim run, farlim evdev): SIGINT, SIGTERM and
// SIGHUP are recorded (pending_signal()) and wake the wait (signal_wake_fd()); a second one
// while the first is pending runs the last moment and ends the process by it at once, for a run
// that does not come to its wait. SIGWINCH and SIGCHLD only wake the wait, so that a resize is
// seen and a child's end. Fatal signals run the last moment and then do what they did before.
// Writes that would raise SIGPIPE or SIGXFSZ fail instead (ignore_file_size_limit). Installed
// once; later calls do nothing.
void end_runs_at_next_wait();
// Readable after any of those signals, so that a blocking poll() wakes up; -1 before install.
int signal_wake_fd();
// Reads away what woke signal_wake_fd().
void drain_signal_wake();
// The first of SIGINT, SIGTERM, SIGHUP that came, or 0.
int pending_signal();

// What the process gives back before a handler of ours ends it: the terminal, as a run leaves
// it. below_drawing: a message that ends the run follows on standard error, so the cursor goes
// below the run's last drawing first. Async-signal-safe; one, set by the terminal's raw mode.
using LastMoment = void (*)(bool below_drawing) noexcept;
void set_last_moment(LastMoment last_moment) noexcept;

// A write past the file-size limit fails with EFBIG, for the program to report, instead of
// killing it half-way (SIGXFSZ ignored).
void ignore_file_size_limit();

// A SIGBUS that the host raises for an address in [begin, begin + size), a mapped file made
// shorter by another process, ends the process with exit_status: the last moment given the
// message's line, then `message` (one line, copied now, since a handler cannot build it) on
// standard error. Any other SIGBUS stays fatal. Needs end_runs_at_next_wait's handlers; a few
// mappings at a time (kGuardedMappings), from one thread: false when none is left.
inline constexpr std::size_t kGuardedMappings = 4;
bool guard_mapping(const void* begin, std::size_t size, std::string_view message,
                   int exit_status) noexcept;
// The same fault survived, for a program that serves on through a file replaced or cut under
// it: the whole mapping becomes zeroed memory of this process's own, which the faulting access
// and every later one reads and writes, and mapping_lost(begin) is true from then on.
bool guard_mapping_survivable(const void* begin, std::size_t size) noexcept;
bool mapping_lost(const void* begin) noexcept;
// Ends the guard of the mapping at begin, if it is guarded.
void unguard_mapping(const void* begin) noexcept;

// For a front end that holds what others wait on (an X server's grabs, keys down on a device):
// SIGTSTP and SIGTTIN stop it only at its next wait, once it has let go of what it holds. Each
// is recorded (stop_pending()) and wakes the wait (signal_wake_fd()); stop_now() then stops the
// process and returns once it is continued. SIGTTOU is ignored, so that a message of its own
// from the background never stops it. One ignored at the start stays ignored. Needs
// end_runs_at_next_wait(); installed once.
void stop_at_next_wait();
bool stop_pending();
void stop_now();

// For a run that keeps the user's terminal in a mode of its own (farlim run): SIGCONT wakes the
// wait too, and continued() is true once after each, since a shell gives the terminal its own
// settings back while its job is stopped. Needs end_runs_at_next_wait(); installed once.
void wake_when_continued();
bool continued();

// For a run that always comes to its wait within moments and holds what must be given back
// outside the process (an X server's grabs and key map): a second ending signal is taken as
// the first, at the wait, instead of ending the process at once.
void let_second_signal_wait();

// The signals that end a run: SIGINT, SIGTERM and SIGHUP.
inline constexpr std::size_t kEndingSignalCount = 3;

// While it lives, SIGINT, SIGTERM and SIGHUP end the process at once by the same signal, after
// `first(signal_number)` (async-signal-safe) has done what must not outlive the process: the
// temporaries of an edit removed, its editor ended too. Each handler holds back the other two.
// One at a time; the signals are as they were once it ends.
class EndAtOnce {
 public:
  using First = void (*)(int signal_number) noexcept;
  explicit EndAtOnce(First first);
  ~EndAtOnce();
  EndAtOnce(const EndAtOnce&) = delete;
  EndAtOnce& operator=(const EndAtOnce&) = delete;

 private:
  struct sigaction previous_[kEndingSignalCount] = {};
};

// Ends the process by the signal as its default action does (status 128 + n where that action
// does not end it). Async-signal-safe.
[[noreturn]] void end_by_signal(int signal_number) noexcept;

// The keyboard's interrupt and quit (SIGINT, SIGQUIT) ignored for its lifetime, left to a child
// that shares the terminal (an editor) to decide about; then as they were.
class InterruptsIgnored {
 public:
  InterruptsIgnored();
  ~InterruptsIgnored();
  InterruptsIgnored(const InterruptsIgnored&) = delete;
  InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;

 private:
  struct sigaction interrupt_ {};
  struct sigaction quit_ {};
};

// Holds back every signal for its lifetime; those that come meanwhile are delivered at its end.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_{};
};

// Who a child is, for the signals it starts with.
enum class Child : unsigned char {
  same_job,      // a program on the user's terminal in this one's place (an editor)
  own_terminal,  // a command on a terminal and in a session of its own, as a new login
};
// For a child between fork and exec, so that the program it executes starts as from a shell:
// every signal that was set here back to its default, but for a child of the same job one
// ignored at the start stays ignored, as a shell passes it on (a command on its own terminal is
// to be hung up, nohup or not); SIGPIPE and SIGXFSZ always at their default. The
// signal mask as the program had it before it first held or set a signal here.
// Async-signal-safe.
void reset_signals_for_child(Child child) noexcept;

}  // namespace farlim
