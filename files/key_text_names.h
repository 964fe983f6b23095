// How the key definition text names key words: each name of the key views that stands for
// exactly one key word, the typing aliases, and a key word or a definition written as items.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace farlim {

// The name that stands for exactly this key word, as the text writes it; none where no name
// does (a name shared by several key words, a scan code other than the keyboard's).
std::optional<std::string> key_text_name(KeyWord key);
// The key word a name stands for, the typing aliases (UP, LEFT, BTAB ...) included.
std::optional<KeyWord> key_of_text_name(std::string_view name);
// The key of a slot as the text writes it: its name, a one-character string or <XXXX>.
std::string slot_key_text(Offset slot);

// How many key words share a view name, which therefore names none of them; 0 for any other.
int key_words_sharing(std::string_view name);

// A key word as the text writes one that no name stands for: <XXXX>.
std::string hex_word(KeyWord key);

// The items of a definition, each led by a blank: runs of three or more typed characters as one
// string, every other key word by its name, a one-character string or <XXXX>.
std::string definition_items_text(const std::vector<KeyWord>& words);

}  // namespace farlim
