// The key definition file: the definition area's layout without its free area. The header word
// FFFFh, the slot table at the area's own offsets, then the definitions back to back up to the
// end of the file, so that a file read into the area at offset 0 is an area.
#pragma once

#include <cstdint>

#include "engine/definition_area.h"
#include "platform/platform.h"

namespace farlim {

inline constexpr std::uint16_t kFileHeaderWord = kHeaderWord;
// The byte that merge's header test looks at: the header word's first, as it lies in the file.
inline constexpr std::uint8_t kFileHeaderFirstByte = kFileHeaderWord & 0xFF;
// Header word and slot table; the definitions begin here. A file without definitions is this long.
inline constexpr std::uint16_t kFileTableBytes = kSlotTableEnd;
// The largest file whose offsets and size fit in a word, as the readers take them.
inline constexpr std::uint32_t kLargestKeyFile = 0xFFFF;

}  // namespace farlim
