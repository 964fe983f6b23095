#include "files/merge.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "console/console_primitives.h"
#include "console/screen_lists.h"
#include "driver/control_run.h"
#include "engine/definition_area.h"
#include "files/load.h"

namespace farlim {
namespace {

// Merge's table buffer: the first 030Ah bytes of the file. DOS transfers into it, so it lies
// in emulated memory, at offset 0010h of the control program's image segment (private to the
// run; load's header buffer is at 0000h).
constexpr Offset kTableBuffer = 0x0010;

constexpr std::uint8_t kReplace = 'y';
constexpr std::uint8_t kKeep = 'n';

constexpr std::string_view kMerged = "File merged ";
static_assert(kMerged.size() == 12);

constexpr ScreenEntry open_error[] = {
    entry(30, 15, 0x07, "OPEN ERROR"),
    entry(17, 17, 0x07, "Please check that your file name is correct and"),
    entry(17, 19, 0x07, "that the file actually exists on your disk"),
};
constexpr ScreenEntry question_screen[] = {
    entry(20, 14, 0x07, "Do you want to replace duplicate definitions"),
    entry(20, 15, 0x07, "with new ones (y/n)?"),
};

// The question, asked over the merge dialog; every key is an answer, echoed after the '?'.
std::uint8_t ask_replace(Platform& platform, FileDialog& dialog) {
  clear_screen(platform);
  dialog.paint_dialog();
  show_list(platform, question_screen);
  CursorPosition cursor = platform.read_cursor_position();
  cursor.column = static_cast<std::uint8_t>(cursor.column + 2);
  platform.set_cursor_position(cursor);
  const std::uint8_t answer = char_code(read_raw_key(platform));
  platform.write_char(answer);
  return answer;
}

// Each key the file defines gets the appended copy of its definition, shifted by delta, unless
// it has a definition of its own that is to be kept. One pass, nothing copied or moved.
void merge_slots(Memory& memory, Segment table_segment, Segment area, Offset delta,
                 std::uint8_t replace_duplicates) {
  for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2) {
    const Offset f = memory.read_word(table_segment, static_cast<Offset>(kTableBuffer + slot));
    if (f == 0) continue;
    const Offset appended = static_cast<Offset>(f + delta);
    if (memory.read_word(area, appended) == kDefinitionEnd) continue;
    const Offset resident = memory.read_word(area, slot);
    if (replace_duplicates == kReplace || resident == 0 || resident == 0xFFFF)
      memory.write_word(area, slot, appended);
  }
}

// One pass from the open to the rebuilt area. Returns the error screen of a failure, or none.
std::optional<ScreenList> merge_file(Platform& platform, EngineBlock block, FileDialog& dialog,
                                     bool interactive, std::uint8_t& replace_duplicates) {
  const Segment fcb = dialog.fcb_segment();
  const Offset fcb_offset = dialog.fcb_offset();
  const Segment area = block.defs_segment();
  const Segment table = platform.image_segment();

  if (platform.open_file(fcb, fcb_offset) != 0) return open_error;

  // The size tests on true values: a file of 64 KB or more is too big in every case.
  const std::uint32_t size = fcb_file_size(platform, fcb, fcb_offset);
  const std::uint16_t old_data_end = block.data_end();
  const std::int64_t portion = static_cast<std::int64_t>(size) - kSlotTableEnd;
  const std::int64_t room = static_cast<std::int64_t>(block.area_end()) - old_data_end - portion;
  if (dos1(platform)) {
    // No room test, but the area grown by the definitions portion must stay inside the
    // segment and within what grow_resident can keep resident.
    const std::int64_t free_bytes = 2 * std::max<std::uint16_t>(block.free_words(), 1);
    if (old_data_end + portion + free_bytes + 2 > dos1_area_end_limit(block))
      return close_then(platform, dialog, too_big_screen);
  } else if (room < 4) {
    return close_then(platform, dialog, too_big_screen);
  }

  set_transfer_position(platform, fcb, fcb_offset, 0);
  platform.set_disk_transfer_address(table, kTableBuffer);
  if (platform.random_block_read(fcb, fcb_offset, kSlotTableEnd).result != 0 ||
      size < kSlotTableEnd)
    return read_error_screen;
  if (platform.read_byte(table, kTableBuffer) != 0xFF)  // the second byte is not tested
    return close_then(platform, dialog, invalid_file_screen);
  if (!slots_inside_file(platform, table, kTableBuffer, size))
    return close_then(platform, dialog, invalid_file_screen);

  if (interactive) replace_duplicates = ask_replace(platform, dialog);

  // A file without definitions has nothing to read: the merge adds nothing.
  const std::uint16_t count = static_cast<std::uint16_t>(portion);
  const Segment buffer = read_buffer(platform);
  if (count != 0) {
    set_transfer_position(platform, fcb, fcb_offset, kSlotTableEnd);
    platform.set_disk_transfer_address(buffer, 0);
    if (platform.random_block_read(fcb, fcb_offset, count).result != 0) return read_error_screen;
  }
  if (platform.close_file(fcb, fcb_offset) != 0) return close_error_screen;
  // File offset 030Ah lies at the start of the buffer.
  constexpr Offset kBufferShift = static_cast<Offset>(0x10000 - kSlotTableEnd);
  if (!definitions_end_inside_file(platform, table, kTableBuffer, buffer, kBufferShift, size))
    return invalid_file_screen;

  // The area last, then the block: the definitions at the old data_end, the slots given them,
  // and only then the new data_end and the free area after it.
  copy_into_area(platform, area, old_data_end, count);
  const Offset delta = static_cast<Offset>(old_data_end - kSlotTableEnd);
  merge_slots(platform, table, area, delta, replace_duplicates);
  block.set_word(engine_field::data_end, static_cast<std::uint16_t>(old_data_end + count));
  if (!dos1(platform))
    block.set_word(engine_field::free_words, static_cast<std::uint16_t>(room / 2 - 1));
  rebuild_free_area(block);
  return std::nullopt;
}

}  // namespace

void merge_definitions(Platform& platform, EngineBlock block, DialogState& state,
                       std::uint16_t request_mode) {
  std::uint8_t replace_duplicates = request_mode == kRequestCommandLineReplace ? kReplace : kKeep;
  const std::uint16_t mode =
      request_mode == kRequestCommandLineReplace ? kRequestCommandLine : request_mode;
  const bool interactive = mode != kRequestCommandLine;
  FileDialog dialog(platform, block, merge_dialog, state);
  if (interactive && dialog.begin() == Naming::stopped) return;
  while (const std::optional<ScreenList> failure =
             merge_file(platform, block, dialog, interactive, replace_duplicates))
    if (dialog.error_entry(*failure) == Naming::stopped) return;
  show_read_success(platform, block, dialog, interactive, kMerged);
}

}  // namespace farlim
