// This host's placement of the engine and the control program in the emulated PC. The engine's
// memory persists in the machine image; the control program's PSP and image, the BIOS data area
// and video memory are private to a run.
#pragma once

#include <cstdint>

#include "platform/pc/pc_memory.h"

namespace farlim::placement {

// The engine: its PSP, its block (the segment interrupt 16h names) and its definition area.
inline constexpr std::uint16_t kEnginePsp = 0x0400;
inline constexpr std::uint16_t kEngineSegment = 0x0410;
inline constexpr std::uint16_t kEngineHandlerOffset = 0x0100;
inline constexpr std::uint16_t kDefsSegment = 0x0420;

// The control program: its PSP, and its image loaded high with free memory between them.
inline constexpr std::uint16_t kProgramPsp = 0x2000;
inline constexpr std::uint16_t kProgramImage = 0x8000;
inline constexpr std::uint32_t kProgramImageBytes = 0x2000;

// Linear ranges [first, end) that are private to a run and never reach the image file.
struct Range {
  std::uint32_t first;
  std::uint32_t end;
};
inline constexpr Range kPrivateRanges[] = {
    {pc::kBiosDataSegment * 16u, pc::kBiosDataSegment * 16u + 0x100},  // BIOS data area
    {kProgramPsp * 16u, kProgramImage * 16u + kProgramImageBytes},     // PSP, free memory, image
    {pc::kVideoMemoryFirst, pc::kVideoMemoryEnd},                      // video memory
};

inline constexpr bool is_private(std::uint32_t linear) {
  for (const Range& range : kPrivateRanges)
    if (linear >= range.first && linear < range.end) return true;
  return false;
}

// Definition area sizes: filler words of a cleared area. The area end (a word) must stay
// below 10000h: 030Ah + 2 * words + 2 <= FFFEh.
inline constexpr std::uint16_t kDefaultFreeWords = 4000;
inline constexpr std::uint16_t kMaxFreeWords = 32377;

}  // namespace farlim::placement
