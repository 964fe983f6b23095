/*
 * Pages through the defined keys, with one slot walk running on across pages while the screen and
 * the cell position start afresh on each.
 */
#include "views/directory.h"

#include <string_view>

#include "console/console_primitives.h"
#include "engine/definition_area.h"

namespace farlim {
namespace {

constexpr CursorPosition kFirstCell{0, 3};

// end_column is the last column written: 20 + 37 - 1 = 56.
static_assert(legend.length == 37 && legend.end_column == 56);
static_assert(more_prompt[0].length == 36 && more_prompt[1].end_column == 67);

}  // namespace

CursorPosition write_name_cell(Platform& platform, std::span<const char, kKeyNameLength> name) {
  CursorPosition position = write_text(platform, std::string_view(name.data(), name.size()));
  // The 16th name of a row ends in column 78; stepping over its blank gives 80, which must wrap to
  // the next row.
  ++position.column;
  position = wrap_cursor(position);
  platform.set_cursor_position(position);
  return position;
}

void show_directory(Platform& platform, Segment defs_segment) {
  KeyName name_buffer;
  name_buffer.fill(' ');
  Offset walk = 0;
  for (;;) {
    clear_screen(platform);
    show_list(platform, directory_screen);
    CursorPosition position = kFirstCell;
    for (int names = 0; names < kNamesPerPage; ++names) {
      platform.set_cursor_position(position);
      walk = next_defined_slot(platform, defs_segment, walk);
      if (walk == kSlotTableEnd) return;
      key_name(key_of_slot(walk), name_buffer);
      position = write_name_cell(platform, name_buffer);
    }
    // The page is full: the test comes before the walk looks for a further slot.
    show_list(platform, more_prompt);
    // With exactly 320 defined keys, the page after this key has headings but no names, as only
    // the next walk finds the end.
    read_raw_key(platform);
  }
}

}  // namespace farlim
