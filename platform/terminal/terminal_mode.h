// The terminal's keyboard mode for a run, and the guards that give the terminal back as it was
// on every way out: the end of the run, a signal, a fatal error.
#pragma once

#include <cstddef>
#include <string_view>

namespace farlim {

// Raw mode on a terminal: every byte arrives as typed, at once and unechoed; Ctrl-C (03h),
// Ctrl-Z, Ctrl-S, Ctrl-Q, Ctrl-V come as bytes; CR stays CR. Output processing is left as the
// terminal had it: what is drawn never relies on a lone line feed returning the carriage.
// Only one TerminalMode is in force at a time.
class TerminalMode {
 public:
  // Raw mode when input_fd is a terminal; output_fd is where the restore makes the cursor
  // visible again when it is a terminal (-1: nowhere). raw_output also turns output processing
  // off, for bytes that another terminal has processed already (a session's COMMAND output).
  TerminalMode(int input_fd, int output_fd, bool raw_output = false);
  ~TerminalMode();
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

  bool raw() const { return raw_; }
  // The settings as they were before, normal attributes, the cursor visible. Idempotent.
  void restore();

 private:
  bool owner_ = false;
  bool raw_ = false;
};

// What restore() does for the TerminalMode in force, safe to call from a signal handler.
void restore_terminal() noexcept;

// SIGINT, SIGTERM and SIGHUP are recorded for the run to end cleanly at its next wait for a key
// (a second one while the first is pending restores the terminal and ends the process at once);
// SIGWINCH and SIGCHLD only wake the wait, so that a resize is redrawn and a child's end seen.
// Fatal signals, std::terminate and exit restore the terminal first; SIGPIPE and SIGXFSZ are
// ignored, so that such writes fail instead. Installed once; later calls do nothing.
void install_signal_handlers();
// A SIGBUS that the host raises for an address in [begin, begin + size), a mapped file made
// shorter by another process, ends the process with exit_status: the terminal restored, the
// cursor below the last drawing and `message` (one line, copied now, since a handler cannot build
// it) on standard error. Any other SIGBUS stays fatal. One mapping at a time, from one thread:
// false when another is guarded already.
bool guard_mapping(const void* begin, std::size_t size, std::string_view message,
                   int exit_status) noexcept;
// Ends the guard of the mapping at begin, if that is the one guarded.
void unguard_mapping(const void* begin) noexcept;

// Readable after any of those signals, so that a blocking poll() wakes up; -1 before install.
int signal_wake_fd();
// Reads away what woke signal_wake_fd().
void drain_signal_wake();
// The first of SIGINT, SIGTERM, SIGHUP that came, or 0.
int pending_signal();

// For a child between fork and exec: every signal that install_signal_handlers() caught or
// ignored back to its default, so the program it executes starts as from a shell.
// Async-signal-safe.
void reset_signals_for_child() noexcept;

}  // namespace farlim
