#include "files/load.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "console/console_primitives.h"
#include "console/screen_lists.h"
#include "driver/control_run.h"
#include "engine/definition_area.h"
#include "platform/dos/fcb_files.h"
#include "platform/machine/placement.h"

namespace farlim {
namespace {

// Load's header buffer: the first two bytes of the file. DOS transfers into it, so it lies in
// emulated memory, at offset 0 of the control program's image segment (private to the run;
// merge's table buffer follows at 0010h).
constexpr Offset kHeaderBuffer = 0x0000;

// The read buffer: 64 KB from the first paragraph after the PSP. It stays clear of save's
// scratch slot table, 31h paragraphs below the image.
constexpr Segment kBufferAfterPsp = 0x0010;
static_assert(placement::kProgramPsp + kBufferAfterPsp + 0x1000 <=
              placement::kProgramImage - 0x31);

constexpr std::string_view kLoaded = "File loaded ";
constexpr std::string_view kTerminate = "- Program will terminate to set new load address";
constexpr std::string_view kHitAnyKey = "Please hit any key to return to menu              ";
static_assert(kLoaded.size() == 12 && kTerminate.size() == 48 && kHitAnyKey.size() == 50);

constexpr ScreenEntry open_error[] = {
    entry(30, 16, 0x07, "OPEN ERROR"),
    entry(17, 18, 0x07, "Please check that your file name is correct and"),
    entry(17, 20, 0x07, "that the file actually exists on your disk"),
};
constexpr ScreenEntry hit_any_key[] = {entry(17, 19, 0x07, kHitAnyKey)};

// One pass from the open to the rebuilt area. Returns the error screen of a failure, or none.
std::optional<ScreenList> load_file(Platform& platform, EngineBlock block,
                                    const FileDialog& dialog) {
  const Segment fcb = dialog.fcb_segment();
  const Offset fcb_offset = dialog.fcb_offset();
  const Segment area = block.defs_segment();

  if (platform.open_file(fcb, fcb_offset) != 0) return open_error;

  set_transfer_position(platform, fcb, fcb_offset, 0);
  platform.set_disk_transfer_address(platform.image_segment(), kHeaderBuffer);
  if (platform.random_block_read(fcb, fcb_offset, 2).result != 0) return read_error_screen;
  if (platform.read_word(platform.image_segment(), kHeaderBuffer) != kHeaderWord)
    return close_then(platform, dialog, invalid_file_screen);

  // The size tests on true values: a file of 64 KB or more is too big in every case.
  const std::uint32_t size = fcb_file_size(platform, fcb, fcb_offset);
  const std::int64_t room = static_cast<std::int64_t>(block.area_end()) - size;
  if (dos1(platform)) {
    // No room test, but the area that the file makes, its free area keeping its words, must
    // stay inside the segment and within what grow_resident can keep resident.
    // In 64 bits: a size near 4 GB must not wrap round to a small area end.
    const std::uint64_t free_bytes = 2u * std::max<std::uint16_t>(block.free_words(), 1);
    if (size + free_bytes + 2 > dos1_area_end_limit(block))
      return close_then(platform, dialog, too_big_screen);
  } else if (room < 4) {
    return close_then(platform, dialog, too_big_screen);
  }
  // Shorter than header and table: the free area would be laid over the slot table.
  if (size < kSlotTableEnd) return close_then(platform, dialog, invalid_file_screen);

  const std::uint16_t count = static_cast<std::uint16_t>(size);
  const Segment buffer = read_buffer(platform);
  set_transfer_position(platform, fcb, fcb_offset, 0);
  platform.set_disk_transfer_address(buffer, 0);
  if (platform.random_block_read(fcb, fcb_offset, count).result != 0) return read_error_screen;
  if (platform.close_file(fcb, fcb_offset) != 0) return close_error_screen;
  if (!slots_inside_file(platform, buffer, 0, size) ||
      !definitions_end_inside_file(platform, buffer, 0, buffer, 0, size))
    return invalid_file_screen;

  // The area last, then the block: result 0 means every byte asked for was read, so the area's
  // data ends at the file's size.
  copy_into_area(platform, area, 0, count);
  block.set_word(engine_field::data_end, count);
  if (!dos1(platform))
    block.set_word(engine_field::free_words, static_cast<std::uint16_t>(room / 2 - 1));
  rebuild_free_area(block);
  return std::nullopt;
}

}  // namespace

bool dos1(const Platform& platform) { return platform.get_dos_version().major == 0; }

ScreenList close_then(Platform& platform, const FileDialog& dialog, ScreenList refusal) {
  if (platform.close_file(dialog.fcb_segment(), dialog.fcb_offset()) != 0)
    return close_error_screen;
  return refusal;
}

void show_read_success(Platform& platform, EngineBlock block, FileDialog& dialog,
                       bool interactive, std::string_view success_text) {
  if (!interactive) {
    dialog.command_line_finish();
    write_text(platform, success_text);
  } else {
    const ScreenEntry success_screen[] = {entry(30, 17, 0x07, success_text),
                                          entry(17, 19, 0x07, kTerminate)};
    clear_screen(platform);
    dialog.paint_dialog();
    show_list(platform, success_screen);
    if (!dos1(platform)) {
      show_list(platform, hit_any_key);
      read_raw_key(platform);
    }
  }
  if (dos1(platform)) grow_resident(platform, block);
}

std::uint32_t fcb_file_size(const Memory& memory, Segment fcb_segment, Offset fcb_offset) {
  const Offset at = static_cast<Offset>(fcb_offset + fcb_field::kFileSize);
  return memory.read_word(fcb_segment, at) |
         static_cast<std::uint32_t>(memory.read_word(fcb_segment, static_cast<Offset>(at + 2)))
             << 16;
}

void set_transfer_position(Memory& memory, Segment fcb_segment, Offset fcb_offset,
                           std::uint16_t file_offset) {
  const Offset record = static_cast<Offset>(fcb_offset + fcb_field::kRandomRecord);
  memory.write_word(fcb_segment, static_cast<Offset>(fcb_offset + fcb_field::kRecordSize), 1);
  memory.write_word(fcb_segment, record, file_offset);
  memory.write_word(fcb_segment, static_cast<Offset>(record + 2), 0);
}

bool slots_inside_file(const Memory& memory, Segment table_segment, Offset table_offset,
                       std::uint32_t file_size) {
  for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2) {
    const Offset f = memory.read_word(table_segment, static_cast<Offset>(table_offset + slot));
    if (f == 0) continue;
    if (f % 2 != 0 || f < kSlotTableEnd || f >= file_size) return false;
  }
  return true;
}

// A slot's definition ends at the first definition end at or after it, so it ends inside the
// file exactly when the slot lies at or before the file's last definition end: one scan back
// from the end of the file, which for a file that save wrote stops at once.
bool definitions_end_inside_file(const Memory& memory, Segment table_segment, Offset table_offset,
                                 Segment defs_segment, Offset shift, std::uint32_t file_size) {
  std::uint32_t last_end = 0;  // none
  if (file_size >= kSlotTableEnd + 2) {
    for (std::uint32_t at = (file_size - 2) & ~1u; at >= kSlotTableEnd; at -= 2) {
      if (memory.read_word(defs_segment, static_cast<Offset>(at + shift)) == kDefinitionEnd) {
        last_end = at;
        break;
      }
    }
  }
  for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2) {
    const Offset f = memory.read_word(table_segment, static_cast<Offset>(table_offset + slot));
    if (f != 0 && f > last_end) return false;
  }
  return true;
}

std::uint32_t dos1_area_end_limit(const EngineBlock& block) {
  return std::max(largest_resident_area_end(block), block.area_end());
}

Segment read_buffer(const Platform& platform) {
  return static_cast<Segment>(platform.psp_segment() + kBufferAfterPsp);
}

void copy_into_area(Platform& platform, Segment area, Offset to, std::uint16_t count) {
  const Segment buffer = read_buffer(platform);
  for (std::uint16_t i = 0; i < count; ++i)
    platform.write_byte(area, static_cast<Offset>(to + i), platform.read_byte(buffer, i));
}

void load_definitions(Platform& platform, EngineBlock block, DialogState& state,
                      std::uint16_t request_mode) {
  const std::uint16_t mode = request_mode;
  FileDialog dialog(platform, block, load_dialog, state);
  if (mode != kRequestCommandLine && dialog.begin() == Naming::stopped) return;
  while (const std::optional<ScreenList> failure = load_file(platform, block, dialog))
    if (dialog.error_entry(*failure) == Naming::stopped) return;
  show_read_success(platform, block, dialog, mode != kRequestCommandLine, kLoaded);
}

}  // namespace farlim
