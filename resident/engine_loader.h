// Loading the engine into a machine: its PSP, the engine block with its signature, a cleared
// definition area, and interrupt 16h pointed at it with the old vector kept for unloading.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace farlim {

enum class LoadOutcome { loaded, already_loaded };

// Loads the engine with a definition area of `free_words` filler words when cleared.
LoadOutcome load_engine(Memory& machine, std::uint16_t free_words);

}  // namespace farlim
