// Save: all current definitions into a key definition file, as the definition area holds them
// but without its free area: the header word, the slot table, then the definitions back to back.
#pragma once

#include <cstdint>

#include "engine/engine_block.h"
#include "files/file_dialog.h"
#include "platform/platform.h"

namespace farlim {

// Writes the file that the FCB at offset 5Ch of the engine's PSP names (in interactive mode
// the one typed into the save dialog). The slot table is built in the free memory below
// image_segment (scratch_table_segment). Answers whether the file was saved; the engine's memory
// but the FCB is never changed.
bool save_definitions(Platform& platform, EngineBlock block, DialogState& state,
                      RequestMode request_mode, Segment image_segment);

// Where save builds its 778-byte slot table: 31h paragraphs below the image, in free memory.
Segment scratch_table_segment(Segment image_segment);

}  // namespace farlim
