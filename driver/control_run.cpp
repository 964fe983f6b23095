// The start of a run: find the engine, record this program in it, then one command-line action
// or the menu.
#include "driver/control_run.h"

#include <array>
#include <string_view>

#include "console/console_primitives.h"
#include "driver/main_menu.h"
#include "engine/definition_area.h"
#include "files/load.h"
#include "files/merge.h"
#include "files/save.h"
#include "platform/pc/pc_memory.h"
#include "views/directory.h"
#include "views/key_translation.h"

namespace farlim {
namespace {

constexpr std::string_view kTitleLine = "FARLIM1                                   ";
constexpr std::string_view kBannerBlanks = "           ";
constexpr std::string_view kNotLoaded = "FARLIM not loaded - execution terminated";
constexpr std::string_view kClosing = "FARLIM1 execution terminated";
constexpr std::string_view kSaved = "File saved";
constexpr std::string_view kSwitched = "FARLIM mode switched ";
static_assert(kTitleLine.size() == 42 && kBannerBlanks.size() == 11);

void closing_text(ControlRun& run) {
  write_text(run.platform, kClosing);
}

void option_directory(ControlRun& run) {
  show_directory(run.platform, run.block.defs_segment());
  read_raw_key(run.platform);
  new_line(run.platform);
  closing_text(run);
}

void option_translation(ControlRun& run) {
  show_translation(run.platform, run.block.defs_segment());
  clear_screen(run.platform);
  new_line(run.platform);
  closing_text(run);
}

void option_clear(ControlRun& run) {
  clear_to_default(run.block);
  write_text(run.platform, kCleared);
}

void option_load(ControlRun& run) {
  load_definitions(run.platform, run.block, run.files.load, run.request_mode);
}
void option_save(ControlRun& run) {
  if (save_definitions(run.platform, run.block, run.files.save, run.request_mode,
                       run.platform.image_segment()))
    write_text(run.platform, kSaved);
}
void option_merge(ControlRun& run) {
  merge_definitions(run.platform, run.block, run.files.merge, run.request_mode);
}

void option_unload(ControlRun& run) {
  request_unload(run.platform, run.block, run.command_line_mode);
}

void option_toggle(ControlRun& run) {
  toggle_status(run.block);
  write_text(run.platform, kSwitched);
  status_text(run.block, run.status);
  write_text(run.platform, std::string_view(run.status.data(), run.status.size()));
}

struct Option {
  char letter;
  bool banner_first;
  void (*action)(ControlRun&);
};

constexpr std::array<Option, 8> option_table = {{
    {'d', false, option_directory},
    {'k', false, option_translation},
    {'c', true, option_clear},
    {'l', true, option_load},
    {'s', true, option_save},
    {'m', true, option_merge},
    {'u', true, option_unload},
    {'t', true, option_toggle},
}};

void copy_default_fcbs(Platform& platform, Segment psp, Segment engine_psp) {
  for (Offset offset = pc::kPspDefaultFcbs; offset < pc::kPspDefaultFcbs + kEngineFcbBytes;
       ++offset)
    platform.write_byte(engine_psp, offset, platform.read_byte(psp, offset));
}

}  // namespace

TailOption scan_tail(const Memory& memory, Segment psp) {
  TailOption option;
  const std::uint8_t length = memory.read_byte(psp, pc::kPspTailLength);
  for (Offset at = pc::kPspTailFirst; at < pc::kPspTailFirst + length; ++at) {
    if (memory.read_byte(psp, at) != '/') continue;
    option.has_slash = true;
    option.letter = memory.read_byte(psp, static_cast<Offset>(at + 1));
    option.request_mode = RequestMode::command_line;
    if (option.letter == 'm' && memory.read_byte(psp, static_cast<Offset>(at + 2)) == '/' &&
        memory.read_byte(psp, static_cast<Offset>(at + 3)) == 'o')
      option.request_mode = RequestMode::command_line_replace;
    break;
  }
  return option;
}

void clear_to_default(EngineBlock block) {
  block.set_word(engine_field::free_words, block.default_free_words());
  clear_definitions(block);
}

void show_banner(Platform& platform) {
  write_text(platform, kTitleLine);
  new_line(platform);
  write_text(platform, kBannerBlanks);
  new_line(platform);
}

void run_control_program(Platform& platform) {
  const Segment psp = platform.psp_segment();
  const std::optional<Segment> engine = find_engine(platform);
  if (!engine) {
    show_banner(platform);
    write_text(platform, kNotLoaded);
    platform.end_run();
  }
  ControlRun run(platform, *engine);
  run.block.set_word(engine_field::caller_psp, psp);

  const TailOption option = scan_tail(platform, psp);
  if (option.has_slash) {
    copy_default_fcbs(platform, psp, run.block.engine_psp());
    run.request_mode = option.request_mode;
    run.command_line_mode = kCommandLineMode;
    for (const Option& row : option_table) {
      if (row.letter != option.letter) continue;
      if (row.banner_first) show_banner(platform);
      row.action(run);
      platform.end_run();
    }
    run.command_line_mode = 0;
  }
  main_menu(run);
  platform.end_run();
}

}  // namespace farlim
