// The targets' own readers of what the code under test makes, written from the formats and the
// keyboard alone and sharing no code with it: the PC's US keyboard for typed characters, a key
// word's slot, the engine's definitions read straight from the image's bytes, and a key
// definition file read back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace farlim::fuzzing::reference {

using Word = std::uint16_t;

inline Word word_at(const std::uint8_t* bytes, std::uint32_t at) {
  return static_cast<Word>(bytes[at] | bytes[at + 1] << 8);
}

// The US keyboard's rows, plain and with Shift, by scan code from the row's first.
struct UsRow {
  std::uint8_t first_scan;
  std::string_view plain;
  std::string_view shifted;
};
inline constexpr UsRow kUsRows[] = {
    {0x02, "1234567890-=", "!@#$%^&*()_+"},
    {0x10, "qwertyuiop[]", "QWERTYUIOP{}"},
    {0x1E, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
    {0x2B, "\\zxcvbnm,./", "|ZXCVBNM<>?"},
    {0x39, " ", " "},
};

// The key word of a printable character (20h-7Eh) typed on the US keyboard.
inline std::optional<Word> us_word(std::uint8_t character) {
  for (const UsRow& row : kUsRows)
    for (std::size_t i = 0; i < row.plain.size(); ++i)
      if (static_cast<std::uint8_t>(row.plain[i]) == character ||
          static_cast<std::uint8_t>(row.shifted[i]) == character)
        return static_cast<Word>((row.first_scan + i) << 8 | character);
  return std::nullopt;
}

// The slot offset of a key word: 2c for character code c, 200h + 2s for an extended key of
// scan code s up to 84h; none past it.
inline std::optional<std::uint32_t> slot_of(Word key) {
  const std::uint32_t character = key & 0xFF, scan = key >> 8;
  if (character != 0) return 2 * character;
  if (scan > 0x84) return std::nullopt;
  return 0x200 + 2 * scan;
}

constexpr Word kEnd = 0xFFFF;

// The words of the definition at `start` of the 64 KB segment `area` (its bytes), up to its
// end or the segment's last word, at most `most` of them.
inline std::vector<Word> definition_at(const std::uint8_t* area, std::uint32_t start,
                                       std::size_t most = 0x8000) {
  std::vector<Word> words;
  for (std::uint32_t at = start; at <= 0xFFFE && words.size() < most; at += 2) {
    const Word word = word_at(area, at);
    if (word == kEnd) break;
    words.push_back(word);
  }
  return words;
}

// The definitions of an area as the engine would type them: slot offset to words, for every
// slot that names a definition that is not empty.
using Definitions = std::map<std::uint32_t, std::vector<Word>>;
inline Definitions area_definitions(const std::uint8_t* area) {
  Definitions definitions;
  for (std::uint32_t slot = 0x0002; slot <= 0x0308; slot += 2) {
    const std::uint32_t start = word_at(area, slot);
    if (start == 0 || (start <= 0xFFFE && word_at(area, start) == kEnd)) continue;
    definitions[slot] = definition_at(area, start);
  }
  return definitions;
}

// The definitions that a file gives its keys as a load or merge takes it: the words at each
// non-zero slot's file offset up to their end or the file's, the empty ones left out.
inline Definitions file_definitions(std::span<const std::uint8_t> file) {
  Definitions definitions;
  if (file.size() < 0x030A) return definitions;
  for (std::uint32_t slot = 0x0002; slot <= 0x0308; slot += 2) {
    std::vector<Word> words;
    for (std::uint32_t at = word_at(file.data(), slot); at != 0 && at + 2 <= file.size(); at += 2) {
      if (word_at(file.data(), at) == kEnd) break;
      words.push_back(word_at(file.data(), at));
    }
    if (!words.empty()) definitions[slot] = std::move(words);
  }
  return definitions;
}

// A key definition file read back: its definitions by slot, or the first way it breaks the
// layout that a save writes (header FFFFh, 388 slots, then the definitions back to back in
// slot order from 030Ah, each non-empty and ended, the file ending with the last end).
struct ReadFile {
  Definitions definitions;
  const char* fault = nullptr;
};
inline ReadFile read_key_file(std::span<const std::uint8_t> file) {
  ReadFile read;
  if (file.size() < 0x030A) return {{}, "shorter than its slot table"};
  if (word_at(file.data(), 0) != 0xFFFF) return {{}, "no header word"};
  std::uint32_t next = 0x030A;
  for (std::uint32_t slot = 0x0002; slot <= 0x0308; slot += 2) {
    const std::uint32_t start = word_at(file.data(), slot);
    if (start == 0) continue;
    if (start != next) return {{}, "a slot that does not name the next definition"};
    std::vector<Word> words;
    for (;; next += 2) {
      if (next + 2 > file.size()) return {{}, "a definition without its end"};
      const Word word = word_at(file.data(), next);
      if (word == kEnd) break;
      words.push_back(word);
    }
    next += 2;
    if (words.empty()) return {{}, "an empty definition"};
    read.definitions[slot] = std::move(words);
  }
  if (next != file.size()) return {{}, "bytes after the last definition"};
  return read;
}

}  // namespace farlim::fuzzing::reference
