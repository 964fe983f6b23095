// The engine's live definitions as text: `farlim-keys show` prints them as `dump` prints the file
// that save would write of them; `farlim-keys edit` opens that text in the user's editor and
// puts a changed, valid text back through the control program's own load.
#pragma once

#include <cstdint>
#include <optional>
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

// The commands, on the machine image of FARLIM_MACHINE (or its default). Exit statuses: 0 done,
// 1 nothing changed for a reason the user can mend, 2 no engine or no usable image.
// show: the text to print, or none with the exit status when the image has none to give (said
// on standard error).
struct LiveText {
  std::optional<std::string> text;
  int status = 0;
};
LiveText live_definitions_text();
// edit: the whole dialog; its exit status.
int edit_live_definitions();

}  // namespace farlim
