// Key definition files and definition areas for the load and merge tests: files built as save
// lays them out, definitions laid straight into the machine image, and the engine's memory
// taken whole so that a refused operation can be shown to have changed nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/definition_area.h"
#include "engine/engine_block.h"
#include "platform/machine/machine_image.h"
#include "platform/pc/pc_memory.h"
#include "platform/pc/us_keyboard.h"

namespace farlim::testing {

using Bytes = std::vector<std::uint8_t>;
using Definition = std::vector<KeyWord>;
// Keys with their definitions, in the order they are laid or written.
using Definitions = std::vector<std::pair<KeyWord, Definition>>;

inline constexpr KeyWord key_a = 0x1E61, key_b = 0x3062, key_c = 0x2E63, key_d = 0x2064,
                         key_e = 0x1265, key_f1 = 0x3B00;

inline Offset slot(KeyWord key) { return *slot_of_key(key); }

inline void put_word(Bytes& bytes, std::size_t at, std::uint16_t word) {
  if (bytes.size() < at + 2) bytes.resize(at + 2);
  bytes[at] = static_cast<std::uint8_t>(word & 0xFF);
  bytes[at + 1] = static_cast<std::uint8_t>(word >> 8);
}

// A file as save writes it: header, table, then the definitions in the order of their slots.
inline Bytes key_file(Definitions definitions) {
  std::sort(definitions.begin(), definitions.end(),
            [](const auto& x, const auto& y) { return slot(x.first) < slot(y.first); });
  Bytes bytes(kSlotTableEnd, 0);
  put_word(bytes, 0, kHeaderWord);
  for (const auto& [key, words] : definitions) {
    put_word(bytes, slot(key), static_cast<std::uint16_t>(bytes.size()));
    for (KeyWord word : words) put_word(bytes, bytes.size(), word);
    put_word(bytes, bytes.size(), kDefinitionEnd);
  }
  return bytes;
}

// A valid file of exactly `size` bytes (at least 030Ch): one definition of 'a' that fills it,
// with one byte after its end when the size is odd.
inline Bytes key_file_of_size(std::size_t size) {
  const std::size_t words = (size - kSlotTableEnd) / 2 - 1;
  Bytes bytes = key_file({{key_a, Definition(words, key_b)}});
  bytes.resize(size, 0x00);
  return bytes;
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The key words of typing `text` on the US keyboard.
inline Definition typed_text(std::string_view text) {
  Definition words;
  for (char c : text) words.push_back(us_key_word(static_cast<unsigned char>(c)));
  return words;
}

// Appends a definition at data_end and points the key's slot at it; returns where it starts.
// The free area is left as it was, for laying several at once.
inline Offset append_definition(EngineBlock block, KeyWord key, const Definition& words) {
  Memory& memory = block.memory();
  const Segment area = block.defs_segment();
  const Offset start = block.data_end();
  Offset at = start;
  for (KeyWord word : words) memory.write_word(area, at, word), at += 2;
  memory.write_word(area, at, kDefinitionEnd);
  memory.write_word(area, slot(key), start);
  block.set_word(engine_field::data_end, static_cast<std::uint16_t>(at + 2));
  return start;
}

// Appends a definition at data_end, points the key's slot at it and rebuilds the free area.
inline Offset define(EngineBlock block, KeyWord key, const Definition& words) {
  const Offset start = append_definition(block, key, words);
  rebuild_free_area(block);
  return start;
}

// The key's definition as the engine sees it: none for slot 0.
inline Definition definition_of(const EngineBlock& block, KeyWord key) {
  const Memory& memory = block.memory();
  const Segment area = block.defs_segment();
  Definition words;
  Offset at = memory.read_word(area, slot(key));
  if (at == 0) return words;
  for (KeyWord word; (word = memory.read_word(area, at)) != kDefinitionEnd; at += 2)
    words.push_back(word);
  return words;
}

// The definition that a slot offset holds; none for slot 0 and for an empty definition, which
// the engine counts as no definition.
inline std::optional<Definition> definition_in_slot(const EngineBlock& block, Offset slot_offset) {
  const Memory& memory = block.memory();
  const Segment area = block.defs_segment();
  Offset at = memory.read_word(area, slot_offset);
  if (at == 0 || memory.read_word(area, at) == kDefinitionEnd) return std::nullopt;
  Definition words;
  for (KeyWord word; (word = memory.read_word(area, at)) != kDefinitionEnd; at += 2)
    words.push_back(word);
  return words;
}

inline std::vector<std::optional<Definition>> all_definitions(const EngineBlock& block) {
  std::vector<std::optional<Definition>> all;
  for (Offset at = kFirstSlot; at <= kLastSlot; at += 2)
    all.push_back(definition_in_slot(block, at));
  return all;
}

inline Bytes area_bytes(const EngineBlock& block, std::uint32_t first, std::uint32_t end) {
  Bytes bytes;
  for (std::uint32_t at = first; at < end; ++at)
    bytes.push_back(block.memory().read_byte(block.defs_segment(), static_cast<Offset>(at)));
  return bytes;
}

// All of the engine's memory that load and merge may touch: the engine block (but caller_psp,
// which every run writes at its start) and the whole definition segment.
struct EngineMemory {
  Bytes block;
  Bytes area;
  friend bool operator==(const EngineMemory&, const EngineMemory&) = default;
};

// Where two takings differ, for a readable failure: empty when they are the same.
inline std::string difference(const EngineMemory& now, const EngineMemory& before) {
  auto first_change = [](const Bytes& x, const Bytes& y) {
    std::size_t at = 0;
    while (at < x.size() && x[at] == y[at]) ++at;
    return at;
  };
  char text[96] = "";
  if (std::size_t at = first_change(now.block, before.block); at < now.block.size())
    std::snprintf(text, sizeof text, "engine block byte %02zXh: %02Xh, was %02Xh", at,
                  now.block[at], before.block[at]);
  else if (std::size_t at = first_change(now.area, before.area); at < now.area.size())
    std::snprintf(text, sizeof text, "area byte %04zXh: %02Xh, was %02Xh", at, now.area[at],
                  before.area[at]);
  return text;
}

inline EngineMemory engine_memory(const EngineBlock& block) {
  EngineMemory taken;
  taken.block.assign(2, 0);
  for (Offset at = 2; at < 0x1B; ++at) taken.block.push_back(block.byte(at));
  taken.area = area_bytes(block, 0, 0x10000);
  return taken;
}

}  // namespace farlim::testing
