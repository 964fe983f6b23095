// One run of the control program: what the driver decides at start and hands to every action.
#pragma once

#include <cstdint>
#include <string_view>

#include "driver/status_switch.h"
#include "engine/engine_block.h"
#include "files/file_dialog.h"
#include "platform/platform.h"

namespace farlim {

struct ControlRun {
  ControlRun(Platform& host, Segment engine) : platform(host), block(host, engine) {}

  Platform& platform;
  EngineBlock block;
  std::uint16_t command_line_mode = 0;
  RequestMode request_mode = RequestMode::interactive;
  StatusText status{' ', ' ', ' '};
  FileOperations files;
};

// What the command tail holds: whether it has a '/', the byte right after the first one (the
// carriage return when the '/' ends the tail), and the request_mode that the letter asks for.
struct TailOption {
  bool has_slash = false;
  std::uint8_t letter = 0;
  RequestMode request_mode = RequestMode::interactive;
};
TailOption scan_tail(const Memory& memory, Segment psp);

// "/c" and menu choice 6: free_words back to default_free_words, then every definition cleared.
void clear_to_default(EngineBlock block);
// What both write after it.
inline constexpr std::string_view kCleared = "Key definitions cleared ";

// The program from its start to the end of the run.
[[noreturn]] void run_control_program(Platform& platform);
// The banner: the title line and a line of blanks, each followed by a new line.
void show_banner(Platform& platform);

}  // namespace farlim
