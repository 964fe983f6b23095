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
// standard error. Any other SIGBUS stays fatal. Needs end_runs_at_next_wait's handlers; one
// mapping at a time, from one thread: false when another is guarded already.
bool guard_mapping(const void* begin, std::size_t size, std::string_view message,
                   int exit_status) noexcept;
// Ends the guard of the mapping at begin, if that is the one guarded.
void unguard_mapping(const void* begin) noexcept;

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
