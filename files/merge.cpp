#include "files/merge.h"

#include <optional>
#include <string_view>

#include "console/console_primitives.h"
#include "console/screen_lists.h"
#include "engine/definition_area.h"
#include "files/key_file_format.h"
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

constexpr ScreenEntry open_error_screen[] = {
    entry(30, 15, kTextAttribute, "OPEN ERROR"),
    entry(17, 17, kTextAttribute, "Please check that your file name is correct and"),
    entry(17, 19, kTextAttribute, "that the file actually exists on your disk"),
};
constexpr ScreenEntry question_screen[] = {
    entry(20, 14, kTextAttribute, "Do you want to replace duplicate definitions"),
    entry(20, 15, kTextAttribute, "with new ones (y/n)?"),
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
  const FcbView fcb = dialog.fcb();
  const Segment area = block.defs_segment();
  const Segment table = platform.image_segment();

  if (platform.open_file(fcb.segment(), fcb.offset()) != kFcbSuccess) return open_error_screen;

  // The file's definitions portion goes after the area's data.
  const std::uint32_t size = fcb.file_size();
  const std::uint16_t old_data_end = block.data_end();
  const std::int64_t portion = static_cast<std::int64_t>(size) - kFileTableBytes;
  const std::int64_t new_data_end = old_data_end + portion;
  const std::optional<std::uint16_t> free_words = free_words_in_room(block, new_data_end);
  if (is_dos1(platform) ? !within_dos1_growth(block, new_data_end) : !free_words)
    return close_then(platform, dialog, too_big_screen);

  set_transfer_position(fcb, 0);
  platform.set_disk_transfer_address(table, kTableBuffer);
  if (platform.random_block_read(fcb.segment(), fcb.offset(), kFileTableBytes).result !=
          kFcbSuccess ||
      size < kFileTableBytes)
    return read_error_screen;
  if (platform.read_byte(table, kTableBuffer) != kFileHeaderFirstByte)  // the second is not tested
    return close_then(platform, dialog, invalid_file_screen);
  if (!slots_inside_file(platform, table, kTableBuffer, size))
    return close_then(platform, dialog, invalid_file_screen);

  if (interactive) replace_duplicates = ask_replace(platform, dialog);

  // A file without definitions has nothing to read: the merge adds nothing.
  const std::uint16_t count = static_cast<std::uint16_t>(portion);
  const Segment buffer = read_buffer(platform);
  if (count != 0) {
    set_transfer_position(fcb, kFileTableBytes);
    platform.set_disk_transfer_address(buffer, 0);
    if (platform.random_block_read(fcb.segment(), fcb.offset(), count).result != kFcbSuccess)
      return read_error_screen;
  }
  if (platform.close_file(fcb.segment(), fcb.offset()) != kFcbSuccess) return close_error_screen;
  // File offset 030Ah lies at the start of the buffer.
  constexpr Offset kBufferShift = static_cast<Offset>(0x10000 - kFileTableBytes);
  if (!definitions_end_inside_file(platform, table, kTableBuffer, buffer, kBufferShift, size))
    return invalid_file_screen;

  // The area last, then the block: the definitions at the old data_end, the slots given them,
  // and only then the new data_end and the free area after it.
  copy_into_area(platform, area, old_data_end, count);
  const Offset delta = static_cast<Offset>(old_data_end - kFileTableBytes);
  merge_slots(platform, table, area, delta, replace_duplicates);
  block.set_word(engine_field::data_end, static_cast<std::uint16_t>(old_data_end + count));
  if (!is_dos1(platform)) block.set_word(engine_field::free_words, *free_words);
  rebuild_free_area(block);
  return std::nullopt;
}

}  // namespace

void merge_definitions(Platform& platform, EngineBlock block, DialogState& state,
                       RequestMode request_mode) {
  const bool replace = request_mode == RequestMode::command_line_replace;
  std::uint8_t replace_duplicates = replace ? kReplace : kKeep;
  const RequestMode mode = replace ? RequestMode::command_line : request_mode;
  const bool interactive = mode != RequestMode::command_line;
  FileDialog dialog(platform, block, merge_dialog, state);
  if (interactive && dialog.begin() == Naming::stopped) return;
  while (const std::optional<ScreenList> failure =
             merge_file(platform, block, dialog, interactive, replace_duplicates))
    if (dialog.error_entry(*failure) == Naming::stopped) return;
  show_read_success(platform, block, dialog, interactive, kMerged);
}

}  // namespace farlim
