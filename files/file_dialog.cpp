#include "files/file_dialog.h"

#include <array>
#include <string_view>

#include "console/console_primitives.h"
#include "console/field_editor.h"

namespace farlim {
namespace {

constexpr std::uint8_t kParseFlags = 0x0F;  // skip separators; keep drive, name, extension
constexpr std::string_view kStop = "stop";

constexpr ScreenEntry invalid_name_screen[] = {
    entry(20, 20, kTextAttribute, "INVALID FILE - PLEASE REENTER")};

}  // namespace

const DialogLayout save_dialog{
    entry(20, 12, kTextAttribute, "Please enter file to be saved"), {50, 12}, std::nullopt, false};
const DialogLayout load_dialog{entry(20, 12, kTextAttribute, "Please enter file to be loaded"),
                               {51, 12},
                               entry(20, 14, kTextAttribute, "Use \"stop\" to return"),
                               true};
const DialogLayout merge_dialog{entry(20, 10, kTextAttribute, "Please enter file to be merged:"),
                                {52, 10},
                                entry(20, 12, kTextAttribute, "Use \"stop\" to return"),
                                true};

FileDialog::FileDialog(Platform& platform, const EngineBlock& block, const DialogLayout& layout,
                       DialogState& state)
    : platform_(platform), fcb_segment_(block.engine_psp()), layout_(layout), state_(state) {}

Naming FileDialog::begin() {
  fcb().set_drive(0);
  clear_screen(platform_);
  paint_dialog();
  return naming_steps();
}

void FileDialog::show_error(ScreenList error_screen) {
  state_.dialog_shown = 0xFF;
  clear_screen(platform_);
  paint_dialog();
  show_list(platform_, error_screen);
}

Naming FileDialog::error_entry(ScreenList error_screen) {
  show_error(error_screen);
  return naming_steps();
}

void FileDialog::command_line_finish() {
  if (state_.dialog_shown != 0xFF) return;
  clear_screen(platform_);
  new_line(platform_);
}

void FileDialog::paint_dialog() {
  const CursorPosition at = layout_.field_start;
  const ScreenEntry field = entry(at.column, at.row, kFieldAttribute,
                                  std::string_view(state_.field.data(), state_.field.size()));
  const std::array<ScreenEntry, 3> screen = {layout_.prompt, field, layout_.hint.value_or(field)};
  show_list(platform_, ScreenList(screen.data(), layout_.hint ? 3 : 2));
}

// Edit, the stop test, the parse and the name test, again after every invalid name.
Naming FileDialog::naming_steps() {
  const CursorPosition at = layout_.field_start;
  const FieldEntry field{at,
                         {static_cast<std::uint8_t>(at.column + kFileNameFieldLength - 1), at.row},
                         std::span<char>(state_.field)};
  for (;;) {
    edit_fields(platform_, FieldList(&field, 1));
    if (layout_.honours_stop && std::string_view(state_.field.data(), kStop.size()) == kStop) {
      for (std::size_t i = 0; i < kStop.size(); ++i) state_.field[i] = ' ';
      return Naming::stopped;
    }
    std::array<std::uint8_t, kFileNameFieldLength> text;
    for (std::size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<std::uint8_t>(state_.field[i]);
    const ParseAnswer parsed =
        platform_.parse_file_name(text, fcb_segment_, kEngineFcbOffset, kParseFlags);
    const bool no_name = fcb().name_byte(0) == ' ';
    if (parsed.result == 0 && !no_name) return Naming::named;
    show_error(invalid_name_screen);
  }
}

void set_transfer_position(FcbView fcb, std::uint16_t file_offset) {
  fcb.set_record_size(1);
  fcb.set_random_record(file_offset);
}

}  // namespace farlim
