// The engine's live definitions as text: `farlim-keys show` prints them as `dump` prints the file
// that save would write of them; `farlim-keys edit` opens that text in the user's editor and
// puts a changed, valid text back through the control program's own load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace farlim {

// The area's definitions as save would write them, and their text.
struct LiveDefinitions {
  enum class Found { definitions, not_loaded, too_large };
  Found found = Found::not_loaded;
  std::vector<std::uint8_t> file;  // the bytes save would write
  std::string text;                // what dump prints of them
};
LiveDefinitions live_definitions(Memory& memory);

// The commands, on the machine image of FARLIM_MACHINE (or its default); each returns the exit
// status: 0 done, 1 nothing changed for a reason the user can mend, 2 no engine or no usable image.
int show_live_definitions();
int edit_live_definitions();

}  // namespace farlim
