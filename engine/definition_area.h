// The engine's definition area: header word, 388 key slots, the definitions, the free area of
// filler words and the area end marker, all in the segment defs_segment.
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>

#include "engine/engine_block.h"
#include "platform/platform.h"

namespace farlim {

inline constexpr std::uint16_t kHeaderWord = 0xFFFF;
inline constexpr std::uint16_t kDefinitionEnd = 0xFFFF;
inline constexpr std::uint16_t kFiller = 0xEEEE;
inline constexpr std::uint16_t kAreaEndMarker = 0xFEFE;
inline constexpr Offset kFirstSlot = 0x0002;
inline constexpr Offset kLastSlot = 0x0308;
inline constexpr Offset kSlotTableEnd = 0x030A;  // also where the definitions begin
inline constexpr int kSlotCount = 388;

// The slot offset of a key word; none for character code 0 with a scan code above 84h.
std::optional<Offset> slot_of_key(KeyWord key);
// The key word of a slot offset from 0002h to 0308h (a character key comes back with scan code 0).
KeyWord key_of_slot(Offset slot);
// The next slot after `slot` that holds a non-empty definition, or 030Ah when there is none.
Offset next_defined_slot(const Memory& memory, Segment table_segment, Offset slot);

// The area is one 64 KB segment: the last whole word in it begins at FFFEh.
inline constexpr std::uint32_t kLastWordOffset = 0xFFFE;
// Where the key's definition begins; none when the key has no slot, its slot holds 0, or its
// definition is empty (it begins with the definition end).
std::optional<Offset> definition_start(const Memory& memory, Segment area, KeyWord key);
// Gives each key word of the definition at `start` to `take`, up to the definition end; one
// that has no end stops at the end of the segment, never wrapping to its start.
template <class Take>
void for_each_definition_word(const Memory& memory, Segment area, Offset start, Take&& take) {
  for (std::uint32_t at = start; at <= kLastWordOffset; at += 2) {
    const KeyWord word = memory.read_word(area, static_cast<Offset>(at));
    if (word == kDefinitionEnd) return;
    take(word);
  }
}

// How many key words a definition appended at data_end may have: as for a merge, at least one
// free word must stay after it and its end. None when the area's bounds are not those of an
// area that clear, load or merge laid (data_end in the slot table, area_end past the segment).
std::optional<std::size_t> appendable_words(const EngineBlock& block);
// Gives the key the definition `words`, appended at data_end as a merge that replaces duplicates
// appends it, or takes its definition away when words is empty; other keys that shared its old
// definition keep it. False, changing nothing, when the key has no slot or the words do not fit.
bool store_definition(EngineBlock block, KeyWord key, std::span<const KeyWord> words);

// An empty slot table, data_end 030Ah and a rebuilt free area.
void clear_definitions(EngineBlock block);
// Lays free_words filler words at data_end, the end marker, area_end and area_rebuilt.
// The marker always lies inside the segment: fewer words are laid when free_words would pass
// its end, and at least one when free_words is 0. Returns whether exactly free_words were laid.
bool rebuild_free_area(EngineBlock block);
// The largest area_end that grow_resident can keep resident (resident_bytes is one word).
std::uint16_t largest_resident_area_end(const EngineBlock& block);
// Raises resident_bytes to cover the area and ends the run through the engine with the growth.
[[noreturn]] void grow_resident(Platform& platform, EngineBlock block);

}  // namespace farlim
