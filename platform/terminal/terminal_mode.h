// The terminal's keyboard mode for a run, and the guards that give the terminal back as it was
// on every way out: the end of the run, a signal (as the last moment of platform/signals), a
// fatal error, std::terminate and exit.
#pragma once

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
  // Raw mode set again after a stop, in which a shell gave the terminal its own settings. From
  // the background this stops the process (SIGTTOU) until it is continued in the foreground.
  void again();
  // The settings as they were before, normal attributes, the cursor visible. Idempotent.
  void restore();

 private:
  bool owner_ = false;
  bool raw_ = false;
};

}  // namespace farlim
