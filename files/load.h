// Load: a key definition file read whole, checked, and put over the definition area in place of
// its definitions. Also the pieces that merge shares with it: the FCB fields of a transfer, the
// file's size, the checks of the file format and the private buffer that a read lands in first.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/screen_lists.h"
#include "engine/engine_block.h"
#include "files/file_dialog.h"
#include "platform/platform.h"

namespace farlim {

// Replaces the definitions by those of a file. Returns after a stop in the dialog and after a
// load under DOS 2 and later; under DOS 1.x a load ends the run through grow_resident.
void load_definitions(Platform& platform, EngineBlock block, DialogState& state,
                      std::uint16_t request_mode);

// The file's size as open file set it, the whole double word: a file of 64 KB or more is never
// taken by its low word.
std::uint32_t fcb_file_size(const Memory& memory, Segment fcb_segment, Offset fcb_offset);
// Record size 1, so that a record number is a byte offset, and the random record number.
void set_transfer_position(Memory& memory, Segment fcb_segment, Offset fcb_offset,
                           std::uint16_t file_offset);

// Whether every non-zero slot of a file's table (the 388 words after its header word at
// table_segment:table_offset) is even and lies in the definitions portion of a file of
// file_size bytes.
bool slots_inside_file(const Memory& memory, Segment table_segment, Offset table_offset,
                       std::uint32_t file_size);
// Whether every non-zero slot's definition ends inside the file. The file's definitions
// portion lies in defs_segment with file offset f at f + shift. Expects slots_inside_file.
bool definitions_end_inside_file(const Memory& memory, Segment table_segment, Offset table_offset,
                                 Segment defs_segment, Offset shift, std::uint32_t file_size);

// The largest area_end that a load or merge under DOS 1.x may give: inside the segment, and
// no further than grow_resident can keep resident (or the area already reaches).
std::uint32_t dos1_area_end_limit(const EngineBlock& block);

// The refusals that load and merge share, each over the dialog.
inline constexpr ScreenEntry read_error_screen[] = {entry(20, 20, 0x07, "READ ERROR")};
inline constexpr ScreenEntry invalid_file_screen[] = {
    entry(20, 20, 0x07, "INVALID KEY DEFINITION FILE - PLEASE REENTER")};
inline constexpr ScreenEntry too_big_screen[] = {entry(20, 20, 0x07, "FILE TOO BIG TO LOAD")};
inline constexpr ScreenEntry close_error_screen[] = {entry(20, 20, 0x07, "CLOSE ERROR")};

// Whether get DOS version reports DOS 1.x, where load and merge grow the area and end the run.
bool dos1(const Platform& platform);
// A refusal closes the file first; a close that fails shows its own error instead.
ScreenList close_then(Platform& platform, const FileDialog& dialog, ScreenList refusal);
// The success output of load and merge: the text at the cursor in command-line mode; otherwise
// the dialog with the success screen, and under DOS 2 and later the key wait. Under DOS 1.x the
// run then ends through grow_resident.
void show_read_success(Platform& platform, EngineBlock block, FileDialog& dialog,
                       bool interactive, std::string_view success_text);

// Where a load or merge reads the file: the control program's private memory just above its PSP
// (the free memory that it was loaded high over), a whole segment that nothing else uses. The
// file is checked there and only then copied into the area, so a failed or refused read leaves
// the engine's memory as it was and the live area changes only during the copy.
Segment read_buffer(const Platform& platform);
// Copies `count` bytes from the start of the read buffer into the area at `to`.
void copy_into_area(Platform& platform, Segment area, Offset to, std::uint16_t count);

}  // namespace farlim
