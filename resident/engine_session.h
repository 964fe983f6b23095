// `farlim run`: the engine at work between the user's terminal and a command, replacing defined
// keys live from the machine image.
#pragma once

#include <string>
#include <vector>

#include "platform/machine/machine_image.h"
#include "platform/session/terminal_session.h"
#include "resident/key_recorder.h"

namespace farlim {

// Whether a control program runs in the foreground of the session's terminal: the process that
// holds the image's control lock (a farlim1 under any name), if it is in the terminal's
// foreground process group. A few questions to the kernel, however many processes run.
bool control_program_in_foreground(const MachineImage& image, const TerminalSession& session);

// Runs `command` (empty: $SHELL, else /bin/sh) on a terminal of its own, with the engine of the
// machine image (loaded first when the image has none) replacing the keys typed to it. Returns
// the exit status of farlim run: the command's, 128+n for a signal, 2 when the session cannot
// begin (nested, an image that cannot be used, no pseudo-terminal), 127 or 126 when the command
// cannot be executed. Messages go to standard error.
// record_key starts, cancels and ends a recording of a definition.
int run_engine_session(std::vector<std::string> command, const RecordKey& record_key);

}  // namespace farlim
