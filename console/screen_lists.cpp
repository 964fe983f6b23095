#include "console/screen_lists.h"

#include "console/console_primitives.h"

namespace farlim {

void show_list(Platform& platform, ScreenList list) {
  for (const ScreenEntry& item : list) {
    CursorPosition position = item.start();
    for (std::uint16_t i = 0; i < item.length; ++i) {
      platform.set_cursor_position(position);
      platform.write_char_and_attribute(static_cast<std::uint8_t>(item.text[i]), item.attribute);
      ++position.column;
      position = wrap_cursor(position);
    }
  }
}

}  // namespace farlim
