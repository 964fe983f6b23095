// Fixed facts of the IBM PC's memory: the real-mode address space, the interrupt vector table,
// the BIOS data area with its keyboard buffer, and the word that DOS 1.x keeps at 0307h:0103h.
#pragma once

#include <cstdint>

namespace farlim::pc {

inline constexpr std::uint32_t kImageBytes = 0x110000;  // the whole real-mode address space

// Interrupt vector table: vector n at 0000h:4n (offset word, then segment word).
inline constexpr std::uint16_t kKeyboardVector = 0x16;
constexpr std::uint16_t vector_offset(std::uint8_t number) {
  return static_cast<std::uint16_t>(number * 4);
}
// What interrupt 16h holds on a PC just switched on: the BIOS keyboard service.
inline constexpr std::uint16_t kBiosKeyboardSegment = 0xF000;
inline constexpr std::uint16_t kBiosKeyboardOffset = 0xE82E;

// The DOS 1.x word that unloading writes.
inline constexpr std::uint16_t kDos1WordSegment = 0x0307;
inline constexpr std::uint16_t kDos1WordOffset = 0x0103;

// BIOS data area, with the keyboard buffer: head and tail pointers and the ring of 16 words,
// and the ring's bounds as the BIOS keeps them.
inline constexpr std::uint16_t kBiosDataSegment = 0x0040;
inline constexpr std::uint16_t kKeyboardHead = 0x001A;
inline constexpr std::uint16_t kKeyboardTail = 0x001C;
inline constexpr std::uint16_t kKeyboardRingFirst = 0x001E;
inline constexpr std::uint16_t kKeyboardRingEnd = 0x003E;  // the first offset past the ring
inline constexpr std::uint16_t kKeyboardBufferStart = 0x0080;
inline constexpr std::uint16_t kKeyboardBufferEnd = 0x0082;

// Video memory, which a machine image never keeps.
inline constexpr std::uint32_t kVideoMemoryFirst = 0xA0000;
inline constexpr std::uint32_t kVideoMemoryEnd = 0xC0000;

// A PSP: it begins with INT 20h; the command tail at 80h; the default FCBs at 5Ch and 6Ch.
inline constexpr std::uint8_t kPspInt20h[2] = {0xCD, 0x20};
inline constexpr std::uint16_t kPspTailLength = 0x80;
inline constexpr std::uint16_t kPspTailFirst = 0x81;
inline constexpr std::uint16_t kPspDefaultFcbs = 0x5C;
// DOS's default disk transfer area at a program's start: the PSP's second half, over the tail.
inline constexpr std::uint16_t kPspDefaultDta = 0x80;
inline constexpr std::uint16_t kPspBytes = 0x100;

}  // namespace farlim::pc
