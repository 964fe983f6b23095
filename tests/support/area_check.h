// The definition area's own consistency, as clear, load and merge leave it: the header word,
// every slot inside the definitions with its definition ended before data_end, free_words filler
// words at data_end, the area end marker, area_end right after it and area_rebuilt set.
// Shared by the tests and the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "engine/definition_area.h"
#include "engine/engine_block.h"

namespace farlim::testing {

// What is wrong with the area first, or nothing when it is consistent.
inline std::optional<std::string> area_fault(const EngineBlock& block) {
  const Memory& memory = block.memory();
  const Segment area = block.defs_segment();
  const std::uint32_t data_end = block.data_end();
  const std::uint32_t area_end = block.area_end();
  const std::uint32_t free_words = block.free_words();
  char text[120];
  const auto fault = [&text](const char* format, auto... values) {
    std::snprintf(text, sizeof text, format, values...);
    return std::optional<std::string>(text);
  };

  if (const std::uint16_t header = memory.read_word(area, 0); header != kHeaderWord)
    return fault("header word %04Xh", header);
  if (data_end < kSlotTableEnd) return fault("data_end %04Xh lies in the slot table", data_end);
  if (free_words == 0 || area_end != data_end + 2 * free_words + 2)
    return fault("area_end %04Xh is not data_end %04Xh + 2 * free_words %u + 2", area_end,
                 data_end, free_words);

  // A definition at v ends before data_end exactly when a definition end lies at v + 2k and
  // ends by data_end: when the last such end of v's parity lies at or after v. Each parity's
  // last end is found once, scanning back from data_end.
  std::optional<std::uint32_t> last_end[2];
  const auto last_end_of = [&](std::uint32_t parity) {
    if (!last_end[parity]) {
      last_end[parity] = 0;  // none
      std::uint32_t at = data_end - 2;
      if (at % 2 != parity) --at;
      for (; at >= kSlotTableEnd; at -= 2) {
        if (memory.read_word(area, static_cast<Offset>(at)) == kDefinitionEnd) {
          last_end[parity] = at;
          break;
        }
      }
    }
    return *last_end[parity];
  };
  for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2) {
    const std::uint32_t at = memory.read_word(area, slot);
    if (at == 0) continue;
    if (at < kSlotTableEnd || at >= data_end)
      return fault("slot %03Xh holds %04Xh, outside 030Ah up to data_end %04Xh", slot, at, data_end);
    if (at > last_end_of(at % 2))
      return fault("the definition of slot %03Xh at %04Xh has no end before data_end %04Xh",
                   slot, at, data_end);
  }

  for (std::uint32_t at = data_end; at + 2 < area_end; at += 2)
    if (const std::uint16_t word = memory.read_word(area, static_cast<Offset>(at)); word != kFiller)
      return fault("free area word at %04Xh is %04Xh", at, word);
  if (const std::uint16_t marker = memory.read_word(area, static_cast<Offset>(area_end - 2));
      marker != kAreaEndMarker)
    return fault("area end marker at %04Xh is %04Xh", area_end - 2, marker);
  if (const std::uint8_t rebuilt = block.byte(engine_field::area_rebuilt); rebuilt != 0xFF)
    return fault("area_rebuilt is %02Xh", rebuilt);
  return std::nullopt;
}

}  // namespace farlim::testing
