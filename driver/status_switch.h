// Switching the engine on and off, the three-character status text, and unloading (DOS 1.x only).
#pragma once

#include <array>
#include <cstdint>

#include "console/screen_lists.h"
#include "engine/engine_block.h"
#include "platform/platform.h"

namespace farlim {

using StatusText = std::array<char, 3>;  // "ON " or "OFF"

// command_line_mode as the driver decided it: only FFFFh is command-line mode.
inline constexpr std::uint16_t kCommandLineMode = 0xFFFF;

void status_text(const EngineBlock& block, StatusText& text);
void toggle_status(EngineBlock block);
// Unloads under DOS 1.x (never returns); otherwise refuses. In command-line mode the refusal
// ends the run; in menu mode it is painted and the call returns.
void request_unload(Platform& platform, EngineBlock block, std::uint16_t command_line_mode);
[[noreturn]] void unload_engine(Platform& platform, EngineBlock block,
                                std::uint16_t command_line_mode);

}  // namespace farlim
