// Load: a key definition file read whole, checked, and put over the definition area in place of
// its definitions. Also the pieces that merge shares with it: the size tests, the checks of the
// file format, the refusals and the private buffer that a read lands in first.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "console/console_primitives.h"
#include "console/screen_lists.h"
#include "engine/engine_block.h"
#include "files/file_dialog.h"
#include "platform/platform.h"

namespace farlim {

// Replaces the definitions by those of a file. Returns after a stop in the dialog and after a
// load under DOS 2 and later; under DOS 1.x a load ends the run through grow_resident.
void load_definitions(Platform& platform, EngineBlock block, DialogState& state,
                      RequestMode request_mode);

// The size tests of load and merge, in terms of where the area's data would end with the file
// in it: a load's file size, a merge's data_end plus the file's definitions portion. The file's
// size is its whole double word, never its low word alone, and the sums are computed in 64 bits,
// so that no file of 64 KB or more passes for a small one.
//
// DOS 2 and later, the room test: the area keeps its end, and the data fits when at least 4
// bytes are left before it. Then the free words that fill those bytes; otherwise none.
std::optional<std::uint16_t> free_words_in_room(const EngineBlock& block,
                                                std::int64_t new_data_end);
// DOS 1.x, which has no room test: the area that the data makes, its free area keeping its
// words, must still end inside the segment and within what grow_resident can keep resident.
bool within_dos1_growth(const EngineBlock& block, std::int64_t new_data_end);

// Whether every non-zero slot of a file's table (the 388 words after its header word at
// table_segment:table_offset) is even and lies in the definitions portion of a file of
// file_size bytes.
bool slots_inside_file(const Memory& memory, Segment table_segment, Offset table_offset,
                       std::uint32_t file_size);
// Whether every non-zero slot's definition ends inside the file. The file's definitions
// portion lies in defs_segment with file offset f at f + shift. Expects slots_inside_file.
bool definitions_end_inside_file(const Memory& memory, Segment table_segment, Offset table_offset,
                                 Segment defs_segment, Offset shift, std::uint32_t file_size);

// The refusals that load and merge share, each over the dialog (and close_error_screen).
inline constexpr ScreenEntry read_error_screen[] = {entry(20, 20, kTextAttribute, "READ ERROR")};
inline constexpr ScreenEntry invalid_file_screen[] = {
    entry(20, 20, kTextAttribute, "INVALID KEY DEFINITION FILE - PLEASE REENTER")};
inline constexpr ScreenEntry too_big_screen[] = {
    entry(20, 20, kTextAttribute, "FILE TOO BIG TO LOAD")};

// A refusal closes the file first; a close that fails shows its own error instead.
ScreenList close_then(Platform& platform, const FileDialog& dialog, ScreenList refusal);
// The success output of load and merge: the text at the cursor in command-line mode; otherwise
// the dialog with the success screen, and under DOS 2 and later the key wait. Under DOS 1.x the
// run then ends through grow_resident.
void show_read_success(Platform& platform, EngineBlock block, FileDialog& dialog,
                       bool interactive, std::string_view success_text);

// Where a load or merge reads the file: the control program's private memory just above its PSP
// (the free memory that it was loaded high over), a whole segment that nothing else uses: it
// ends below save's scratch table, which lies just below the image. The file is checked there
// and only then copied into the area, so a failed or refused read leaves the engine's memory as
// it was and the live area changes only during the copy.
Segment read_buffer(const Platform& platform);
// Copies `count` bytes from the start of the read buffer into the area at `to`.
void copy_into_area(Platform& platform, Segment area, Offset to, std::uint16_t count);

}  // namespace farlim
