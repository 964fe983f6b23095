// `farlim evdev`: the engine as a filter of input events between a grabbed keyboard and the
// device re-created from it, replacing defined keys live from the machine image.
#pragma once

#include <cstdint>

#include "resident/key_recorder.h"

namespace farlim {

// Filters standard input to standard output until the input ends or SIGTERM, SIGINT or SIGHUP
// comes (status 0, every key still down in the output released, once the filter is back at its
// wait for input; a second signal before then ends it by that signal); 1 when the input or
// output fails, 2 when it cannot start (an image that cannot be used, root that cannot be given
// up).
// key_delay_us: the pause between two typed keys.
int run_evdev_engine(const RecordKey& record_key, std::uint32_t key_delay_us);

}  // namespace farlim
