#include "engine/definition_area.h"

#include <algorithm>

namespace farlim {

std::optional<Offset> slot_of_key(KeyWord key) {
  const std::uint8_t character = char_code(key);
  const std::uint8_t scan = scan_code(key);
  if (character != 0) return static_cast<Offset>(2 * character);
  if (scan > 0x84) return std::nullopt;
  return static_cast<Offset>(0x200 + 2 * scan);
}

KeyWord key_of_slot(Offset slot) {
  const unsigned index = slot / 2;
  if (index < 0x100) return static_cast<KeyWord>(index);
  return static_cast<KeyWord>((index - 0x100) << 8);
}

Offset next_defined_slot(const Memory& memory, Segment table_segment, Offset slot) {
  for (;;) {
    slot = static_cast<Offset>(slot + 2);
    if (slot >= kSlotTableEnd) return kSlotTableEnd;
    const Offset definition = memory.read_word(table_segment, slot);
    if (definition == 0) continue;
    if (memory.read_word(table_segment, definition) == kDefinitionEnd) continue;
    return slot;
  }
}

std::optional<Offset> definition_start(const Memory& memory, Segment area, KeyWord key) {
  const std::optional<Offset> slot = slot_of_key(key);
  if (!slot) return std::nullopt;  // no such slot: never read past the slot table
  const Offset start = memory.read_word(area, *slot);
  if (start == 0) return std::nullopt;
  if (start <= kLastWordOffset && memory.read_word(area, start) == kDefinitionEnd)
    return std::nullopt;
  return start;
}

std::optional<std::size_t> appendable_words(const EngineBlock& block) {
  const std::uint32_t data_end = block.data_end();
  const std::uint32_t area_end = block.area_end();
  if (data_end < kSlotTableEnd || area_end > kLastWordOffset || area_end < data_end + 4)
    return std::nullopt;
  // The definition's words and its end, then at least one filler word and the marker.
  const std::uint32_t room_words = (area_end - data_end) / 2;
  return room_words < 3 ? 0 : room_words - 3;
}

// The order of the writes keeps the area whole for the engine, which reads it with no lock, and
// for a kill at any moment. free_words first, then data_end: from then on the words at the old
// data_end are data that no slot names, and what follows data_end is still the filler it was.
// Only between these two writes does the free area's count run short of area_end. The
// definition then goes into that data, its end last, and only then the slot is pointed at it,
// in one write: the key has its old definition up to that write and the new one after.
bool store_definition(EngineBlock block, KeyWord key, std::span<const KeyWord> words) {
  const std::optional<Offset> slot = slot_of_key(key);
  const std::optional<std::size_t> room = appendable_words(block);
  if (!slot || !room || words.size() > *room) return false;
  Memory& memory = block.memory();
  const Segment area = block.defs_segment();
  if (words.empty()) {
    memory.write_word(area, *slot, 0);
    return true;
  }
  const std::uint32_t start = block.data_end();
  const std::uint32_t new_data_end = start + 2 * static_cast<std::uint32_t>(words.size() + 1);
  block.set_word(engine_field::free_words,
                 static_cast<std::uint16_t>((block.area_end() - new_data_end) / 2 - 1));
  block.set_word(engine_field::data_end, static_cast<std::uint16_t>(new_data_end));
  std::uint32_t at = start;
  for (const KeyWord word : words) {
    memory.write_word(area, static_cast<Offset>(at), word);
    at += 2;
  }
  memory.write_word(area, static_cast<Offset>(at), kDefinitionEnd);
  memory.write_word(area, *slot, static_cast<Offset>(start));
  rebuild_free_area(block);
  return true;
}

void clear_definitions(EngineBlock block) {
  Memory& memory = block.memory();
  const Segment area = block.defs_segment();
  memory.write_word(area, 0x0000, kHeaderWord);
  for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2) memory.write_word(area, slot, 0);
  block.set_word(engine_field::data_end, kSlotTableEnd);
  rebuild_free_area(block);
}

bool rebuild_free_area(EngineBlock block) {
  Memory& memory = block.memory();
  const Segment area = block.defs_segment();
  const std::uint32_t data_end = block.data_end();
  // area_end is a word: the marker must end by FFFDh so that area_end stays below 10000h.
  const std::uint32_t room_words = data_end <= 0xFFFB ? (0xFFFD - data_end) / 2 : 0;
  const std::uint32_t wanted = block.free_words();
  const std::uint32_t words = std::min<std::uint32_t>(std::max<std::uint32_t>(wanted, 1), room_words);
  if (data_end > 0xFFFB) return false;  // not even a marker fits: leave the area as it is
  std::uint32_t at = data_end;
  for (std::uint32_t i = 0; i < words; ++i, at += 2)
    memory.write_word(area, static_cast<Offset>(at), kFiller);
  memory.write_word(area, static_cast<Offset>(at), kAreaEndMarker);
  block.set_word(engine_field::area_end, static_cast<std::uint16_t>(at + 2));
  block.set_byte(engine_field::area_rebuilt, 0xFF);
  return words == wanted;
}

std::uint16_t largest_resident_area_end(const EngineBlock& block) {
  const std::int32_t distance =
      (static_cast<std::int32_t>(block.defs_segment()) - block.engine_psp()) * 16;
  const std::int32_t largest = std::min<std::int32_t>(0xFFFF - distance, 0xFFFE);
  return static_cast<std::uint16_t>(std::max<std::int32_t>(largest, 0));
}

// Computed in 32 bits, so a growth of 32 KB or more is not taken for a negative one; the
// resident memory is capped at FFFFh bytes, the largest that resident_bytes holds.
void grow_resident(Platform& platform, EngineBlock block) {
  const std::int32_t distance =
      (static_cast<std::int32_t>(block.defs_segment()) - block.engine_psp()) * 16;
  const std::int32_t wanted = std::min<std::int32_t>(distance + block.area_end(), 0xFFFF);
  const std::int32_t resident = block.word(engine_field::resident_bytes);
  const std::uint16_t growth = static_cast<std::uint16_t>(std::max(wanted - resident, 0));
  block.set_word(engine_field::resident_bytes, static_cast<std::uint16_t>(resident + growth));
  end_through_engine(platform, block, growth);
}

}  // namespace farlim
