// The translation of one key: asks for a key and shows its definition as a row of key names.
#pragma once

#include <array>

#include "console/console_primitives.h"
#include "console/screen_lists.h"
#include "platform/platform.h"
#include "views/directory.h"

namespace farlim {

inline constexpr std::array<ScreenEntry, 2> translation_screen = {
    entry(0, 0, kTextAttribute, "Please enter key to translate"),
    legend,
};

inline constexpr std::array<ScreenEntry, 1> no_translation_notice = {
    entry(20, 20, kTextAttribute, "No translation for this key"),
};

inline constexpr std::array<ScreenEntry, 1> another_key_prompt = {
    entry(1, 24, kTextAttribute, "Enter \"Y\" to display another key"),
};

// Shows the definitions of keys typed one after another, from the definition area in
// defs_segment, until the closing prompt is answered with a key other than "y" or "Y".
// Changes no memory; leaves the last screen on display and the cursor at (34,24).
void show_translation(Platform& platform, Segment defs_segment);

}  // namespace farlim
