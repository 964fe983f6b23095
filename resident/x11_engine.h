// `farlim x11`: the engine for every application of an X display, on the machine image's
// definitions, read live.
#pragma once

#include <chrono>

#include "resident/key_recorder.h"

namespace farlim {

// The wait between typed keys when --key-delay does not say.
inline constexpr std::chrono::milliseconds kDefaultKeyDelay{0};

struct X11EngineOptions {
  RecordKey record_key = RecordKey::f12();
  std::chrono::milliseconds key_delay = kDefaultKeyDelay;
};

// Serves the display of DISPLAY until a signal ends it. Returns the exit status: 0 after
// SIGTERM, SIGINT or SIGHUP, 2 when it cannot start; a lost display ends the process with 1.
// Messages go to standard error.
int run_x11_engine(const X11EngineOptions& options);

}  // namespace farlim
