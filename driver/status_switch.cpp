#include "driver/status_switch.h"

#include "console/console_primitives.h"
#include "platform/pc/pc_memory.h"

namespace farlim {
namespace {

constexpr std::string_view kUnloaded = "FARLIM unloaded";
constexpr std::string_view kRefusal = "Can not perform this function under DOS 2.0";

constexpr ScreenEntry unloaded_notice[] = {entry(30, 10, kTextAttribute, kUnloaded)};
constexpr ScreenEntry refusal_notice[] = {entry(20, 24, kTextAttribute, kRefusal)};

}  // namespace

void status_text(const EngineBlock& block, StatusText& text) {
  text = block.byte(engine_field::engine_status) == kEngineOff ? StatusText{'O', 'F', 'F'}
                                                                : StatusText{'O', 'N', ' '};
}

void toggle_status(EngineBlock block) {
  const bool off = block.byte(engine_field::engine_status) == kEngineOff;
  block.set_byte(engine_field::engine_status, off ? 0x00 : kEngineOff);
}

void request_unload(Platform& platform, EngineBlock block, std::uint16_t command_line_mode) {
  if (is_dos1(platform)) unload_engine(platform, block, command_line_mode);
  if (command_line_mode == kCommandLineMode) {
    write_text(platform, kRefusal);
    platform.end_run();
  }
  show_list(platform, refusal_notice);
}

void unload_engine(Platform& platform, EngineBlock block, std::uint16_t command_line_mode) {
  if (command_line_mode == kCommandLineMode) {
    write_text(platform, kUnloaded);
  } else {
    clear_screen(platform);
    show_list(platform, unloaded_notice);
  }
  platform.set_interrupt_vector(pc::kKeyboardVector,
                                block.word(engine_field::saved_kbd_segment),
                                block.word(engine_field::saved_kbd_offset));
  platform.write_dos1_word(block.engine_psp());
  end_through_engine(platform, block, 0);
}

}  // namespace farlim
