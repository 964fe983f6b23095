// The command's side of a session before it runs: a pseudo-terminal set up as the user's
// terminal, and the command started on it as the leader of a session of its own.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include "platform/session/terminal_session.h"

namespace farlim {

// The master side of a new pseudo-terminal (non-blocking), its slave opened (not as our
// controlling terminal), and the window the slave was given.
struct CommandTerminal {
  int master = -1;
  int slave = -1;
  winsize window{};
};

// A pseudo-terminal with the settings of the user's terminal (input_fd, when it is one: the
// command's terminal starts as the user's was, as script(1) does) and its window size (the
// PC's screen, 80x25, when it is none). Throws HostError when none can be had.
CommandTerminal open_command_terminal(int input_fd);

// The user's window, or the PC's screen when input is no terminal (or does not tell its size).
winsize user_window(int input_fd);
bool same_window(const winsize& a, const winsize& b);

// Forks the command onto the slave, looked up in PATH with the session's environment laid over
// this process's; returns its process id once exec has succeeded. Throws HostError when it
// cannot be forked, CommandNotStarted when it cannot be executed.
pid_t start_command(const SessionCommand& command, int slave);

// A command's exit status as a shell gives it: 128+n when signal n ended it.
int status_of(int wait_status);

}  // namespace farlim
