#include "files/load.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "console/console_primitives.h"
#include "console/screen_lists.h"
#include "engine/definition_area.h"
#include "files/key_file_format.h"
#include "platform/pc/pc_memory.h"

namespace farlim {
namespace {

// Load's header buffer: the first two bytes of the file. DOS transfers into it, so it lies in
// emulated memory, at offset 0 of the control program's image segment (private to the run;
// merge's table buffer follows at 0010h).
constexpr Offset kHeaderBuffer = 0x0000;

// The read buffer begins at the first paragraph after the PSP.
constexpr Segment kBufferAfterPsp = pc::kPspBytes / 16;

constexpr std::string_view kLoaded = "File loaded ";
constexpr std::string_view kTerminate = "- Program will terminate to set new load address";
constexpr std::string_view kHitAnyKey = "Please hit any key to return to menu              ";
static_assert(kLoaded.size() == 12 && kTerminate.size() == 48 && kHitAnyKey.size() == 50);

constexpr ScreenEntry open_error_screen[] = {
    entry(30, 16, kTextAttribute, "OPEN ERROR"),
    entry(17, 18, kTextAttribute, "Please check that your file name is correct and"),
    entry(17, 20, kTextAttribute, "that the file actually exists on your disk"),
};
constexpr ScreenEntry hit_any_key_screen[] = {entry(17, 19, kTextAttribute, kHitAnyKey)};

// DOS 1.x: the largest area end that a load or merge may give, inside the segment and no
// further than grow_resident can keep resident (or than the area already reaches).
std::int64_t dos1_area_end_limit(const EngineBlock& block) {
  return std::max(largest_resident_area_end(block), block.area_end());
}

// One pass from the open to the rebuilt area. Returns the error screen of a failure, or none.
std::optional<ScreenList> load_file(Platform& platform, EngineBlock block,
                                    const FileDialog& dialog) {
  const FcbView fcb = dialog.fcb();
  const Segment area = block.defs_segment();

  if (platform.open_file(fcb.segment(), fcb.offset()) != kFcbSuccess) return open_error_screen;

  set_transfer_position(fcb, 0);
  platform.set_disk_transfer_address(platform.image_segment(), kHeaderBuffer);
  if (platform.random_block_read(fcb.segment(), fcb.offset(), 2).result != kFcbSuccess)
    return read_error_screen;
  if (platform.read_word(platform.image_segment(), kHeaderBuffer) != kFileHeaderWord)
    return close_then(platform, dialog, invalid_file_screen);

  // The file's data is the whole area's: it ends where the file ends.
  const std::uint32_t size = fcb.file_size();
  const std::optional<std::uint16_t> free_words = free_words_in_room(block, size);
  if (is_dos1(platform) ? !within_dos1_growth(block, size) : !free_words)
    return close_then(platform, dialog, too_big_screen);
  // Shorter than header and table: the free area would be laid over the slot table.
  if (size < kFileTableBytes) return close_then(platform, dialog, invalid_file_screen);

  const std::uint16_t count = static_cast<std::uint16_t>(size);
  const Segment buffer = read_buffer(platform);
  set_transfer_position(fcb, 0);
  platform.set_disk_transfer_address(buffer, 0);
  if (platform.random_block_read(fcb.segment(), fcb.offset(), count).result != kFcbSuccess)
    return read_error_screen;
  if (platform.close_file(fcb.segment(), fcb.offset()) != kFcbSuccess) return close_error_screen;
  if (!slots_inside_file(platform, buffer, 0, size) ||
      !definitions_end_inside_file(platform, buffer, 0, buffer, 0, size))
    return invalid_file_screen;

  // The area last, then the block: result 0 means every byte asked for was read, so the area's
  // data ends at the file's size.
  copy_into_area(platform, area, 0, count);
  block.set_word(engine_field::data_end, count);
  if (!is_dos1(platform)) block.set_word(engine_field::free_words, *free_words);
  rebuild_free_area(block);
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> free_words_in_room(const EngineBlock& block,
                                                std::int64_t new_data_end) {
  const std::int64_t room = block.area_end() - new_data_end;
  if (room < 4) return std::nullopt;
  return static_cast<std::uint16_t>(room / 2 - 1);
}

bool within_dos1_growth(const EngineBlock& block, std::int64_t new_data_end) {
  const std::int64_t free_bytes = 2 * std::max<std::int64_t>(block.free_words(), 1);
  return new_data_end + free_bytes + 2 <= dos1_area_end_limit(block);
}

ScreenList close_then(Platform& platform, const FileDialog& dialog, ScreenList refusal) {
  if (platform.close_file(dialog.fcb_segment(), dialog.fcb_offset()) != kFcbSuccess)
    return close_error_screen;
  return refusal;
}

void show_read_success(Platform& platform, EngineBlock block, FileDialog& dialog,
                       bool interactive, std::string_view success_text) {
  if (!interactive) {
    dialog.command_line_finish();
    write_text(platform, success_text);
  } else {
    const ScreenEntry success_screen[] = {entry(30, 17, kTextAttribute, success_text),
                                          entry(17, 19, kTextAttribute, kTerminate)};
    clear_screen(platform);
    dialog.paint_dialog();
    show_list(platform, success_screen);
    if (!is_dos1(platform)) {
      show_list(platform, hit_any_key_screen);
      read_raw_key(platform);
    }
  }
  if (is_dos1(platform)) grow_resident(platform, block);
}

bool slots_inside_file(const Memory& memory, Segment table_segment, Offset table_offset,
                       std::uint32_t file_size) {
  for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2) {
    const Offset f = memory.read_word(table_segment, static_cast<Offset>(table_offset + slot));
    if (f == 0) continue;
    if (f % 2 != 0 || f < kFileTableBytes || f >= file_size) return false;
  }
  return true;
}

// A slot's definition ends at the first definition end at or after it, so it ends inside the
// file exactly when the slot lies at or before the file's last definition end: one scan back
// from the end of the file, which for a file that save wrote stops at once.
bool definitions_end_inside_file(const Memory& memory, Segment table_segment, Offset table_offset,
                                 Segment defs_segment, Offset shift, std::uint32_t file_size) {
  std::uint32_t last_end = 0;  // none
  if (file_size >= kFileTableBytes + 2) {
    for (std::uint32_t at = (file_size - 2) & ~1u; at >= kFileTableBytes; at -= 2) {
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

Segment read_buffer(const Platform& platform) {
  return static_cast<Segment>(platform.psp_segment() + kBufferAfterPsp);
}

void copy_into_area(Platform& platform, Segment area, Offset to, std::uint16_t count) {
  const Segment buffer = read_buffer(platform);
  for (std::uint16_t i = 0; i < count; ++i)
    platform.write_byte(area, static_cast<Offset>(to + i), platform.read_byte(buffer, i));
}

void load_definitions(Platform& platform, EngineBlock block, DialogState& state,
                      RequestMode request_mode) {
  const RequestMode mode = request_mode;
  const bool interactive = mode != RequestMode::command_line;
  FileDialog dialog(platform, block, load_dialog, state);
  if (interactive && dialog.begin() == Naming::stopped) return;
  while (const std::optional<ScreenList> failure = load_file(platform, block, dialog))
    if (dialog.error_entry(*failure) == Naming::stopped) return;
  show_read_success(platform, block, dialog, interactive, kLoaded);
}

}  // namespace farlim
