// The field editor: typing into the fields of a field list, with Left, Right, Backspace and Enter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/platform.h"

namespace farlim {

// One field of a field list: every cell from start to end in reading order, and the writable
// buffer that receives what is typed into them (byte (row - start row) * 80 + column - start
// column).
struct FieldEntry {
  CursorPosition start;
  CursorPosition end;
  std::span<char> buffer;
};

// The fields in increasing reading order, without overlap; at least one.
using FieldList = std::span<const FieldEntry>;

// What find_field answers: the field holding a position, and the jump target (a packed position,
// 0 for no jump) that is set when the position is a field's end cell.
struct FieldLookup {
  std::optional<std::size_t> field;
  std::uint16_t jump_target = 0;
};

FieldLookup find_field(FieldList fields, CursorPosition position);
// Writes a character into the field's buffer at the cell of the position.
void store_field_char(std::uint8_t character, CursorPosition position, const FieldEntry& field);
// Edits from the first field's start until Enter; the cursor stays where Enter was pressed.
// Ctrl-Break ends the program through the Ctrl-Break exit.
void edit_fields(Platform& platform, FieldList fields);

}  // namespace farlim
