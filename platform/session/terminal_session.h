// A command on a pseudo-terminal of its own, between the user's terminal and it: the user's keys
// go to it through a filter, its output comes back unchanged, its window follows the user's.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace farlim {

// What the user typed, one read at a time, becomes what the command gets and what the user's
// terminal gets beside the command's output (the engine's bells). A filter may keep part of a
// read: a key that the read cut, whose rest the next read may bring, and what it could not give
// out yet for want of room in the command's queue.
class KeyFilter {
 public:
  virtual ~KeyFilter() = default;
  // Appends to to_command and to_user; may stop once to_command holds `room` bytes.
  virtual void typed(std::span<const std::uint8_t> typed, std::size_t room,
                     std::string& to_command, std::string& to_user) = 0;
  // Part of the last read waits for room, to go on with once the command has taken more.
  virtual bool has_unsent() const { return false; }
  virtual void go_on(std::size_t, std::string&, std::string&) {}
  // The last read ended inside a key, whose rest may come in the next one.
  virtual bool awaiting_rest() const { return false; }
  // Its rest did not come in time, or the keys have ended.
  virtual void rest_not_come(std::string&, std::string&) {}
};

struct SessionCommand {
  std::vector<std::string> arguments;  // the command, looked up in PATH, and its arguments
  // Set in the command's environment, replacing what this process has under the same names.
  std::vector<std::pair<std::string, std::string>> environment;
};

// The command could not be executed; nothing of the session has begun. status() is what a shell
// gives for it: 127 when there is no such file, 126 when there is one that cannot be executed.
class CommandNotStarted : public std::runtime_error {
 public:
  CommandNotStarted(const std::string& message, int status)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

class TerminalSession {
 public:
  // Opens a pseudo-terminal with the settings of the user's terminal (input_fd, when it is one)
  // and its window size (80x25 when it is none), and starts the command on it as the leader of
  // a session of its own. Throws HostError when no pseudo-terminal can be had, and
  // CommandNotStarted. Installs end_runs_at_next_wait() of platform/signals.
  TerminalSession(const SessionCommand& command, int input_fd, int output_fd);
  // Hangs up the command's terminal if the session did not end with it.
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Carries keys and output, the user's terminal raw meanwhile, until the command ends (its exit
  // status, 128+n when signal n ended it) or SIGTERM, SIGHUP or SIGINT comes to this process
  // (the command's terminal hung up; 128+n). When input_fd is no terminal, its end is the
  // end of file for the command. Throws HostError when the user's output fails.
  int run(KeyFilter& filter);

  // Whether process pid is in the foreground process group of the command's terminal: two
  // questions to the kernel, however many processes the machine runs.
  bool in_foreground(long pid) const;

  // The command's process, for a caller that must end it itself (a test whose session hangs).
  pid_t command_pid() const { return child_; }

 private:
  int input_fd_;
  int output_fd_;
  winsize window_{};  // the window given to the command's terminal at its start
  int master_ = -1;
  pid_t child_ = -1;
};

// This process's id: the session's own name in its command's environment.
long current_process_id();

}  // namespace farlim
