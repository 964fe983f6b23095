#include "platform/pc/pc_keyboard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace farlim {
namespace {

std::string hex(std::optional<KeyWord> word) {
  if (!word) return "none";
  char text[8];
  std::snprintf(text, sizeof text, "%04X", *word);
  return text;
}

constexpr ShiftState kPlain{};
constexpr ShiftState kShift{true, false, false, false, false};
constexpr ShiftState kCtrl{false, true, false, false, false};
constexpr ShiftState kAlt{false, false, true, false, false};
constexpr ShiftState kCaps{false, false, false, true, false};
constexpr ShiftState kCapsShift{true, false, false, true, false};
constexpr ShiftState kNum{false, false, false, false, true};

TEST(PcKeyboard, KeyWordsAsTheBiosGivesThem) {
  struct Case {
    KeyCode key;
    ShiftState state;
    std::optional<KeyWord> word;
  };
  const Case cases[] = {
      {key_code::a, kPlain, 0x1E61},        {key_code::a, kShift, 0x1E41},
      {key_code::a, kCtrl, 0x1E01},         {key_code::a, kAlt, 0x1E00},
      {key_code::a, kCaps, 0x1E41},         {key_code::a, kCapsShift, 0x1E61},
      {key_code::f1, kPlain, 0x3B00},       {key_code::f1, kShift, 0x5400},
      {key_code::f1, kCtrl, 0x5E00},        {key_code::f1, kAlt, 0x6800},
      {key_code::up, kPlain, 0x4800},       {key_code::up, kShift, 0x4800},
      {key_code::left, kCtrl, 0x7300},      {2, kAlt, 0x7800},
      {2, kCaps, 0x0231},                   {3, kCtrl, 0x0300},
      {key_code::enter, kPlain, 0x1C0D},    {key_code::enter, kCtrl, 0x1C0A},
      {key_code::kp_enter, kPlain, 0x1C0D}, {key_code::esc, kPlain, 0x011B},
      {key_code::tab, kPlain, 0x0F09},      {key_code::tab, kShift, 0x0F00},
      {key_code::backspace, kPlain, 0x0E08}, {key_code::kp7, kPlain, 0x4700},
      {key_code::kp7, kNum, 0x4737},        {key_code::kp7, kShift, 0x4737},
      {key_code::f11, kPlain, 0x8500},      {key_code::f12, kPlain, 0x8600},
      {key_code::space, kAlt, 0x3920},
      // Combinations that function 00h does not report, and shift keys alone.
      {key_code::up, kCtrl, std::nullopt},  {key_code::tab, kCtrl, std::nullopt},
      {key_code::esc, kAlt, std::nullopt},  {key_code::left_shift, kPlain, std::nullopt},
      {key_code::caps_lock, kPlain, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.key));
    EXPECT_EQ(hex(bios_key_word(c.key, c.state)), hex(c.word));
  }
}

TEST(PcKeyboard, EachWordIsTypedByAPressThatGivesIt) {
  struct Case {
    KeyWord word;
    ShiftState locks;
    std::optional<KeyStroke> stroke;
  };
  const Case cases[] = {
      {0x1E61, kPlain, KeyStroke{key_code::a, false, false, false}},
      {0x1E41, kPlain, KeyStroke{key_code::a, true, false, false}},
      {0x1E41, kCaps, KeyStroke{key_code::a, false, false, false}},
      {0x1E01, kPlain, KeyStroke{key_code::a, false, true, false}},
      {0x5E00, kPlain, KeyStroke{key_code::f1, false, true, false}},
      {0x4800, kNum, KeyStroke{key_code::up, false, false, false}},  // the grey key
      {0x0F00, kPlain, KeyStroke{key_code::tab, true, false, false}},
      {0x0061, kPlain, std::nullopt},  // no press gives a with scan code 0
      {0x9400, kPlain, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.word));
    EXPECT_EQ(stroke_of(c.word, c.locks), c.stroke);
  }
  // Read backwards, the table gives every word it gives forwards.
  for (const KeyCode key : pc_keys())
    for (const ShiftState state : {kPlain, kShift, kCtrl, kAlt}) {
      const std::optional<KeyWord> word = bios_key_word(key, state);
      if (!word) continue;
      const std::optional<KeyStroke> stroke = stroke_of(*word, kPlain);
      ASSERT_TRUE(stroke) << hex(word);
      EXPECT_EQ(bios_key_word(stroke->key, {stroke->shift, stroke->ctrl, stroke->alt, false, false}),
                word);
    }
}

}  // namespace
}  // namespace farlim
