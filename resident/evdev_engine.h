// `farlim evdev`: the engine as a filter of input events between a grabbed keyboard and the
// device re-created from it, replacing defined keys live from the machine image.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "resident/key_recorder.h"

namespace farlim {

struct EvdevEngineOptions {
  RecordKey record_key = RecordKey::f12();
  std::uint32_t key_delay_us = 0;  // the pause between two typed keys
  std::optional<std::string> user;  // --user=NAME: whom it serves
  // --layout=TEXT: the keyboard layout, LAYOUT[(VARIANT)][,LAYOUT[(VARIANT)]...][:OPTIONS];
  // none: XKB_DEFAULT_LAYOUT, else the system's keyboard configuration, else us.
  std::optional<std::string> layout;
  // A key as messages name it, as key texts write it ("F1", "~D", <XXXX>): the program's, since
  // the key texts' names are not the engine's to know.
  std::function<std::string(KeyWord)> key_text;
};

// Filters standard input to standard output until the input ends or SIGTERM, SIGINT or SIGHUP
// comes (status 0, every key still down in the output released; a definition being typed stops
// at the signal; a second signal while the output takes nothing ends it by that signal); 1 when
// the input or output fails, 2 when it cannot start (whom it serves unknown, root that cannot
// be given up, an image that cannot be used or that others could change, a layout that cannot
// be compiled). Stopped by SIGTSTP or SIGTTIN, it first releases every key down in its output.
// Keys are read and definitions typed by the layout, which it names on standard error at the
// start and, when it follows the system's keyboard configuration, at each change of it.
int run_evdev_engine(const EvdevEngineOptions& options);

}  // namespace farlim
