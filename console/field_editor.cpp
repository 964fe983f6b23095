#include "console/field_editor.h"

#include "console/console_primitives.h"

namespace farlim {
namespace {

constexpr int kRowWidth = 80;  // buffer bytes given to each row of a field

constexpr std::uint8_t kEnter = 0x0D;
constexpr std::uint8_t kBackspace = 0x08;
constexpr std::uint8_t kScanRight = 0x4D;
constexpr std::uint8_t kScanLeft = 0x4B;
constexpr std::uint8_t kFirstAccepted = 0x20;
constexpr std::uint8_t kLastAccepted = 0x79;  // 'y': 'z' and above are not taken

CursorPosition step(CursorPosition position, int columns) {
  position.column = static_cast<std::uint8_t>(position.column + columns);
  return wrap_cursor(position);
}

}  // namespace

FieldLookup find_field(FieldList fields, CursorPosition position) {
  const std::uint16_t at = packed(position);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (at < packed(fields[i].start)) return {};
    if (at < packed(fields[i].end)) return {i, 0};
    if (at == packed(fields[i].end)) {
      // The cell before the next field's start (the first field's after the last), in the
      // column byte alone: the caller's step right lands on that start.
      CursorPosition next = fields[(i + 1) % fields.size()].start;
      next.column = static_cast<std::uint8_t>(next.column - 1);
      return {i, packed(next)};
    }
  }
  return {};
}

void store_field_char(std::uint8_t character, CursorPosition position, const FieldEntry& field) {
  const int index =
      (position.row - field.start.row) * kRowWidth + (position.column - field.start.column);
  if (index < 0 || static_cast<std::size_t>(index) >= field.buffer.size()) return;
  field.buffer[static_cast<std::size_t>(index)] = static_cast<char>(character);
}

void edit_fields(Platform& platform, FieldList fields) {
  CursorPosition editing = fields.front().start;
  platform.set_cursor_position(editing);
  for (;;) {
    const KeyWord key = read_raw_key(platform);
    const std::uint8_t c = char_code(key);
    const std::uint8_t s = scan_code(key);
    if (c == kEnter) return;
    if (c == 0) {
      if (s == 0) platform.ctrl_break_exit();
      // Up and Down, and every extended key other than Right and Left, are ignored: a function
      // key in a file name field must not type a character.
      if (s != kScanRight && s != kScanLeft) continue;
      const CursorPosition moved = step(editing, s == kScanRight ? 1 : -1);
      if (find_field(fields, moved).field) {
        editing = moved;
        platform.set_cursor_position(editing);
      }
      continue;
    }
    if (c == kBackspace) {
      const CursorPosition moved = step(editing, -1);
      if (const FieldLookup lookup = find_field(fields, moved); lookup.field) {
        editing = moved;
        platform.set_cursor_position(editing);
        store_field_char(' ', editing, fields[*lookup.field]);
        platform.write_char(' ');
      }
      continue;
    }
    if (c < kFirstAccepted || c > kLastAccepted) continue;  // control codes, 'z' and up, 80h-FFh
    const FieldLookup lookup = find_field(fields, editing);
    if (!lookup.field) continue;
    platform.set_cursor_position(editing);
    platform.write_char_and_attribute(c, kFieldAttribute);
    store_field_char(c, editing, fields[*lookup.field]);
    if (lookup.jump_target != 0) editing = unpacked(lookup.jump_target);
    editing.column = static_cast<std::uint8_t>(editing.column + 1);
    editing = wrap_cursor(editing);
    platform.set_cursor_position(editing);
  }
}

}  // namespace farlim
