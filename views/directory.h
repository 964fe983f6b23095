// The directory: the key name of every key with a non-empty definition, page by page in slot order.
#pragma once

#include <array>
#include <span>

#include "console/console_primitives.h"
#include "console/screen_lists.h"
#include "platform/platform.h"
#include "views/key_names.h"

namespace farlim {

// The row that explains the name prefixes; the directory and the translation view share it.
inline constexpr ScreenEntry legend =
    entry(20, 1, kTextAttribute, "^ = CTRL,   ~ = ALT,   \\ = UPPER CASE");

inline constexpr std::array<ScreenEntry, 2> directory_screen = {
    entry(35, 0, kTextAttribute, "DIRECTORY"),
    legend,
};

// Painted when a page of names is full; the translation view uses it too.
inline constexpr std::array<ScreenEntry, 2> more_prompt = {
    entry(20, 24, kTextAttribute, "More to display - please hit any key"),
    entry(56, 24, kTextAttribute, " to continue"),
};

// A page holds 20 rows of 16 names, each in a cell of five columns.
inline constexpr int kNamesPerPage = 320;

// Writes a name at the cursor and steps over the blank column that ends its cell;
// returns where the next name stands, with the cursor set there.
CursorPosition write_name_cell(Platform& platform, std::span<const char, kKeyNameLength> name);

// Lists the defined keys of the definition area in defs_segment; changes no memory.
// Returns with the last page on the screen and the cursor where the next name would stand.
void show_directory(Platform& platform, Segment defs_segment);

}  // namespace farlim
