#include "console/console_primitives.h"

#include "platform/pc/pc_memory.h"

namespace farlim {
namespace {

constexpr CursorPosition kScreenTopLeft{0, 0};
constexpr CursorPosition kScreenBottomRight{79, 24};

}  // namespace

void clear_screen(Platform& platform) {
  platform.scroll_window_up(0, kScreenTopLeft, kScreenBottomRight, kTextAttribute);
}

CursorPosition wrap_cursor(CursorPosition position) {
  if (position.column == 0xFF) {
    position.column = 79;
    --position.row;
  }
  if (position.column == 80) {
    position.column = 0;
    ++position.row;
  }
  if (position.row == 0xFF) position.row = 24;
  if (position.row == 25) position.row = 0;
  return position;
}

CursorPosition write_text(Platform& platform, std::string_view text) {
  CursorPosition position = platform.read_cursor_position();
  for (char character : text) {
    platform.write_char(static_cast<std::uint8_t>(character));
    ++position.column;
    position = wrap_cursor(position);
    platform.set_cursor_position(position);
  }
  return position;
}

void new_line(Platform& platform) {
  const CursorPosition position = platform.read_cursor_position();
  if (position.row == 24) {
    platform.set_cursor_position({0, 24});
    const std::uint8_t fill = platform.read_char_and_attribute().attribute;
    platform.scroll_window_up(1, kScreenTopLeft, kScreenBottomRight, fill);
    return;
  }
  platform.set_cursor_position({0, static_cast<std::uint8_t>(position.row + 1)});
}

// The head test, the read and the new head are one step the keyboard interrupt cannot break into.
KeyWord read_raw_key(Platform& platform) {
  using namespace pc;
  constexpr Segment bios = kBiosDataSegment;
  for (;;) {
    platform.unmask_interrupts();
    platform.mask_interrupts();
    const Offset head = platform.read_word(bios, kKeyboardHead);
    if (head != platform.read_word(bios, kKeyboardTail)) {
      const KeyWord key = platform.read_word(bios, head);
      Offset next = static_cast<Offset>(head + 2);
      if (next == kKeyboardRingEnd) next = kKeyboardRingFirst;
      platform.write_word(bios, kKeyboardHead, next);
      return key;
    }
    platform.wait_for_interrupt();
  }
}

}  // namespace farlim
