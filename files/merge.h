// Merge: a key definition file's definitions appended to the definition area, and its keys
// given them, replacing existing definitions or not.
#pragma once

#include <cstdint>

#include "engine/engine_block.h"
#include "files/file_dialog.h"
#include "platform/platform.h"

namespace farlim {

// Adds the definitions of a file. command_line_replace (FFFEh) replaces duplicates; in
// interactive mode the user is asked. Returns after a stop in the dialog and after a merge
// under DOS 2 and later; under DOS 1.x a merge ends the run through grow_resident.
void merge_definitions(Platform& platform, EngineBlock block, DialogState& state,
                       RequestMode request_mode);

}  // namespace farlim
