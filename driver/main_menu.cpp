#include "driver/main_menu.h"

#include <array>

#include "console/console_primitives.h"
#include "console/screen_lists.h"
#include "files/load.h"
#include "files/merge.h"
#include "files/save.h"
#include "views/directory.h"
#include "views/key_translation.h"

namespace farlim {
namespace {

constexpr std::string_view kTitle = "FARLIM MENU                                   ";
constexpr std::size_t kStatusEntry = 9;

constexpr std::array<ScreenEntry, 14> menu_screen_template = {
    entry(20, 1, kTextAttribute, kTitle),
    entry(27, 2, kTextAttribute, "           "),
    entry(20, 4, kTextAttribute, "1 - Display directory"),
    entry(20, 6, kTextAttribute, "2 - Display translation of key"),
    entry(20, 8, kTextAttribute, "3 - Save file"),
    entry(20, 10, kTextAttribute, "4 - Load file"),
    entry(20, 12, kTextAttribute, "5 - Merge file"),
    entry(20, 14, kTextAttribute, "6 - Clear current key definitions"),
    entry(20, 16, kTextAttribute, "7 - Switch status (currently "),
    entry(49, 16, kFieldAttribute, "   "),  // the status text in bright, filled in when painted
    entry(52, 16, kTextAttribute, ")"),
    entry(20, 18, kTextAttribute, "                                            "),
    entry(20, 20, kTextAttribute, "Please enter number of desired function"),
    entry(20, 22, kTextAttribute, "or \"r\" to return"),
};
static_assert(kTitle.size() == 46);

constexpr ScreenEntry cleared_notice[] = {entry(30, 24, kTextAttribute, kCleared)};

void paint_menu(ControlRun& run) {
  status_text(run.block, run.status);
  clear_screen(run.platform);
  std::array<ScreenEntry, 14> menu_screen = menu_screen_template;
  menu_screen[kStatusEntry].text = run.status.data();
  show_list(run.platform, menu_screen);
  CursorPosition cursor = run.platform.read_cursor_position();
  cursor.column = static_cast<std::uint8_t>(cursor.column + 2);
  run.platform.set_cursor_position(cursor);
}

enum class After { paint, key_read, leave };

After choose(ControlRun& run, std::uint8_t choice) {
  switch (choice) {
    case 'r':
      return After::leave;
    case '1':
      show_directory(run.platform, run.block.defs_segment());
      read_raw_key(run.platform);  // any key; not taken as a choice
      return After::paint;
    case '2':
      show_translation(run.platform, run.block.defs_segment());
      return After::paint;
    case '3':
      save_definitions(run.platform, run.block, run.files.save, RequestMode::interactive,
                       run.platform.image_segment());
      return After::paint;
    case '4':
      load_definitions(run.platform, run.block, run.files.load, RequestMode::interactive);
      return After::paint;
    case '5':
      merge_definitions(run.platform, run.block, run.files.merge, RequestMode::interactive);
      return After::paint;
    case '6':
      clear_to_default(run.block);
      show_list(run.platform, cleared_notice);
      return After::key_read;
    case '7':
      toggle_status(run.block);
      return After::paint;
    case '8':
      request_unload(run.platform, run.block, run.command_line_mode);
      return After::key_read;
    default:
      return After::paint;
  }
}

}  // namespace

void main_menu(ControlRun& run) {
  After next = After::paint;
  for (;;) {
    if (next == After::paint) paint_menu(run);
    const std::uint8_t choice = char_code(read_raw_key(run.platform));
    next = choose(run, choice);
    if (next == After::leave) return;
  }
}

}  // namespace farlim
