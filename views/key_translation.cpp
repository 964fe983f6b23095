#include "views/key_translation.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "console/console_primitives.h"
#include "engine/definition_area.h"

namespace farlim {
namespace {

constexpr CursorPosition kKeyNamePlace{33, 0};
constexpr CursorPosition kFirstCell{0, 4};
constexpr std::string_view kEndMarkerText = "FFFF";

static_assert(translation_screen[0].end_column == 28);
static_assert(no_translation_notice[0].end_column == 46);
static_assert(another_key_prompt[0].length == 32 && another_key_prompt[0].end_column == 32);

// The top of every page: the question, the legend and the name of the key asked for.
void begin_page(Platform& platform) {
  clear_screen(platform);
  show_list(platform, translation_screen);
  platform.set_cursor_position(kKeyNamePlace);
}

// Names the key words from `at` up to the definition end, page by page, then the end marker
// text. A definition that reaches the end of the area without a definition end is closed there.
void list_definition(Platform& platform, Segment defs_segment, Offset start,
                     const KeyName& saved_name) {
  KeyName name_buffer;
  int names = 0;
  for_each_definition_word(platform, defs_segment, start, [&](KeyWord word) {
    key_name(word, name_buffer);
    write_name_cell(platform, name_buffer);
    if (++names < kNamesPerPage) return;
    // The page is full: the test comes before the next key word is looked at.
    show_list(platform, more_prompt);
    read_raw_key(platform);
    begin_page(platform);
    write_text(platform, std::string_view(saved_name.data(), saved_name.size()));
    platform.set_cursor_position(kFirstCell);
    names = 0;
  });
  write_text(platform, kEndMarkerText);
}

// One translation: a key, its name, and its definition or the notice.
void translate_one_key(Platform& platform, Segment defs_segment) {
  begin_page(platform);
  const KeyWord key = read_raw_key(platform);
  KeyName saved_name;
  key_name(key, saved_name);
  write_text(platform, std::string_view(saved_name.data(), saved_name.size()));
  platform.set_cursor_position(kFirstCell);
  if (const std::optional<Offset> definition = definition_start(platform, defs_segment, key)) {
    list_definition(platform, defs_segment, *definition, saved_name);
  } else {
    show_list(platform, no_translation_notice);
  }
  show_list(platform, another_key_prompt);
}

bool asks_for_another(KeyWord answer) {
  const std::uint8_t character = char_code(answer);
  return character == 'y' || character == 'Y';
}

}  // namespace

void show_translation(Platform& platform, Segment defs_segment) {
  KeyWord answer = 0;
  do {
    translate_one_key(platform, defs_segment);
    // The answer is awaited two columns behind the prompt's last character.
    CursorPosition cursor = platform.read_cursor_position();
    cursor.column = static_cast<std::uint8_t>(cursor.column + 2);
    platform.set_cursor_position(cursor);
    answer = read_raw_key(platform);
  } while (asks_for_another(answer));
}

}  // namespace farlim
