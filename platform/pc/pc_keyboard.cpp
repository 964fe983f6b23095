#include "platform/pc/pc_keyboard.h"

#include <memory>

namespace farlim::pc_keyboard_detail {
namespace {

// A stroke in one word: the key in the low byte (every key of the table is below 128), the
// shift key to hold in bits 8-9 (none, Shift, Ctrl, Alt); 0 for a word that no key gives.
using PackedStroke = std::uint16_t;

constexpr PackedStroke pack(const KeyStroke& stroke) {
  const unsigned held = stroke.alt ? 3 : stroke.ctrl ? 2 : stroke.shift ? 1 : 0;
  return static_cast<PackedStroke>(stroke.key | held << 8);
}

constexpr KeyStroke unpack(PackedStroke packed) {
  const unsigned held = packed >> 8;
  return {static_cast<KeyCode>(packed & 0xFF), held == 1, held == 2, held == 3};
}

// The strokes of all 65,536 words for one state of the locks.
struct StrokeTable {
  PackedStroke strokes[0x10000] = {};
};

// Read backwards in the order that exact_stroke searches: the first key and modifiers that give
// a word keep it. Then each character word that no key gives takes the press of its character
// alone, as searched_stroke does.
std::unique_ptr<StrokeTable> build_strokes(ShiftState locks) {
  auto table = std::make_unique<StrokeTable>();
  for (KeyStroke modifiers : kModifierSets) {
    const ShiftState state{modifiers.shift, modifiers.ctrl, modifiers.alt, locks.caps_lock,
                           locks.num_lock};
    for (const KeyRow& row : kRows) {
      const KeyWord word = word_of(row, state);
      if (word == kNone || table->strokes[word] != 0) continue;
      modifiers.key = row.key;
      table->strokes[word] = pack(modifiers);
    }
  }
  PackedStroke alone[0x100] = {};
  for (unsigned character = 1; character < 0x100; ++character)
    if (const std::optional<KeyWord> word = character_word(static_cast<std::uint8_t>(character)))
      alone[character] = table->strokes[*word];
  for (unsigned word = 0; word < 0x10000; ++word)
    if (table->strokes[word] == 0) table->strokes[word] = alone[word & 0xFF];
  return table;
}

// Each state's table, built at the first word typed in that state.
const StrokeTable& strokes_for(bool caps_lock, bool num_lock) {
  if (!caps_lock && !num_lock) {
    static const std::unique_ptr<StrokeTable> table = build_strokes({});
    return *table;
  }
  if (!num_lock) {
    static const std::unique_ptr<StrokeTable> table = build_strokes({.caps_lock = true});
    return *table;
  }
  if (!caps_lock) {
    static const std::unique_ptr<StrokeTable> table = build_strokes({.num_lock = true});
    return *table;
  }
  static const std::unique_ptr<StrokeTable> table =
      build_strokes({.caps_lock = true, .num_lock = true});
  return *table;
}

}  // namespace

std::optional<KeyStroke> tabled_stroke(KeyWord word, ShiftState locks) {
  const PackedStroke packed = strokes_for(locks.caps_lock, locks.num_lock).strokes[word];
  if (packed == 0) return std::nullopt;
  return unpack(packed);
}

}  // namespace farlim::pc_keyboard_detail
