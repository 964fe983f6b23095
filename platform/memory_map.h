// Where things lie in the emulated PC. The engine's memory persists in the machine image;
// the control program's PSP and image, the BIOS data area and video memory are private to a run.
#pragma once

#include <cstdint>

namespace farlim::memory_map {

inline constexpr std::uint32_t kImageBytes = 0x110000;  // the whole real-mode address space

// Interrupt vector table: vector n at 0000h:4n (offset word, then segment word).
inline constexpr std::uint16_t kKeyboardVector = 0x16;
// What interrupt 16h holds on a PC just switched on: the BIOS keyboard service.
inline constexpr std::uint16_t kBiosKeyboardSegment = 0xF000;
inline constexpr std::uint16_t kBiosKeyboardOffset = 0xE82E;

// The DOS 1.x word that unloading writes.
inline constexpr std::uint16_t kDos1WordSegment = 0x0307;
inline constexpr std::uint16_t kDos1WordOffset = 0x0103;

// The engine: its PSP, its block (the segment interrupt 16h names) and its definition area.
inline constexpr std::uint16_t kEnginePsp = 0x0400;
inline constexpr std::uint16_t kEngineSegment = 0x0410;
inline constexpr std::uint16_t kEngineHandlerOffset = 0x0100;
inline constexpr std::uint16_t kDefsSegment = 0x0420;

// The control program: its PSP, and its image loaded high with free memory between them.
inline constexpr std::uint16_t kProgramPsp = 0x2000;
inline constexpr std::uint16_t kProgramImage = 0x8000;
inline constexpr std::uint32_t kProgramImageBytes = 0x2000;

// BIOS data area, with the keyboard buffer: head and tail pointers and the ring of 16 words.
inline constexpr std::uint16_t kBiosDataSegment = 0x0040;
inline constexpr std::uint16_t kKeyboardHead = 0x001A;
inline constexpr std::uint16_t kKeyboardTail = 0x001C;
inline constexpr std::uint16_t kKeyboardRingFirst = 0x001E;
inline constexpr std::uint16_t kKeyboardRingEnd = 0x003E;  // the first offset past the ring

// Linear ranges [first, end) that are private to a run and never reach the image file.
struct Range {
  std::uint32_t first;
  std::uint32_t end;
};
inline constexpr Range kPrivateRanges[] = {
    {0x00400, 0x00500},                                           // BIOS data area
    {kProgramPsp * 16u, kProgramImage * 16u + kProgramImageBytes},  // PSP, free memory, image
    {0xA0000, 0xC0000},                                           // video memory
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

}  // namespace farlim::memory_map
