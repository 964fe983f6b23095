// DOS's parse file name (interrupt 21h function 29h) and the PSP bytes that DOS builds at program
// start from a command line, as pure functions. They behave as MS-DOS 3.3 and later.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace farlim {

// Bits of the flags byte (AL) of parse file name.
inline constexpr std::uint8_t kParseSkipSeparators = 0x01;
inline constexpr std::uint8_t kParseKeepDrive = 0x02;
inline constexpr std::uint8_t kParseKeepName = 0x04;
inline constexpr std::uint8_t kParseKeepExtension = 0x08;

// Results (AL) of parse file name.
inline constexpr std::uint8_t kParseOk = 0x00;
inline constexpr std::uint8_t kParseWildcard = 0x01;
inline constexpr std::uint8_t kParseInvalidDrive = 0xFF;

// Drive numbers: 1 = A:, 2 = B:, ...; tells whether that drive letter is mapped.
using DriveExists = std::function<bool(std::uint8_t drive)>;

// Parses text (no terminator; the end of the span acts as one) into the first 16 bytes of an FCB
// (drive, 8-byte name, 3-byte extension, bytes 0Ch-0Fh) with the flags of AL (bits 0-3).
ParseAnswer parse_file_name_into(std::span<const std::uint8_t> text, std::uint8_t flags,
                                 std::span<std::uint8_t, 16> fcb, const DriveExists& drive_exists);

// The PSP bytes DOS builds at program start from a command line's arguments.
struct ProgramStart {
  std::array<std::uint8_t, 128> tail{};  // PSP 80h-FFh: length, characters, CR, zeros
  std::array<std::uint8_t, 32> fcbs{};   // PSP 5Ch-7Bh: the first 16 bytes of FCB 1 and FCB 2
  std::uint16_t ax = 0;                  // AX at entry: AL/AH FFh for a bad drive in FCB 1/FCB 2
};

// dos_major as get DOS version answers it (0 for DOS 1.x): up to 2, switches before the first
// file name are passed over as DOS 2 does; from 3 on, FCB 1 comes from the tail's first word.
ProgramStart build_program_start(const std::vector<std::string>& arguments,
                                 std::uint8_t dos_major, const DriveExists& drive_exists);

}  // namespace farlim
