// Save: all current definitions into a key definition file, as the definition area holds them
// but without its free area: the header word, the slot table, then the definitions back to back.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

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

// What save writes of the area: each definition it takes, in slot order, and where it goes in
// the file. Shared definitions are written apart, empty ones left out; a definition without its
// end before the area end is taken as far as it lies there and given an end.
struct SavedDefinition {
  Offset slot = 0;
  Offset start = 0;        // in the area
  Offset file_offset = 0;  // of its first key word in the file
  std::uint32_t key_bytes = 0;
  bool ended = false;  // its definition end lies in the area
};
struct SavedDefinitions {
  std::vector<SavedDefinition> definitions;
  bool too_large = false;  // the file would pass 64 KB: it stops before the first that would
};
SavedDefinitions saved_definitions(const Memory& memory, const EngineBlock& block);

// The bytes of the file that save would write from the area; none when they would pass 64 KB,
// where save refuses with "INSUFFICIENT SPACE".
std::optional<std::vector<std::uint8_t>> saved_file(const Memory& memory,
                                                    const EngineBlock& block);

// Where save builds its 778-byte slot table: 31h paragraphs below the image, in free memory.
Segment scratch_table_segment(Segment image_segment);

}  // namespace farlim
