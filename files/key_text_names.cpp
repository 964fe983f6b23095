#include "files/key_text_names.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "engine/definition_area.h"
#include "platform/pc/cp437.h"
#include "platform/pc/us_keyboard.h"
#include "views/key_names.h"

namespace farlim {
namespace {

// The key word a PC keyboard gives for a character code, the one that its name stands for.
KeyWord character_key_word(std::uint8_t c) {
  if (c >= 0x80) return c;  // typed through code page 437: no scan code
  if (is_printable_ascii(c)) return us_key_word(c);
  switch (c) {
    case 0x0D: return 0x1C0D;  // Enter
    case 0x0A: return 0x1C0A;  // Ctrl-Enter
    case 0x09: return 0x0F09;  // Tab
    case 0x08: return 0x0E08;  // Backspace
    case 0x1B: return 0x011B;  // Esc
    case 0x1C: return 0x2B1C;  // Ctrl-backslash
    case 0x1D: return 0x1B1D;  // Ctrl-]
    case 0x1E: return 0x071E;  // Ctrl-6
    case 0x1F: return 0x0C1F;  // Ctrl-minus
    case 0x7F: return 0x0E7F;  // Ctrl-Backspace
    default: break;
  }
  return static_cast<KeyWord>(kUsScanCode['a' + c - 1] << 8 | c);  // Ctrl-letters
}

// key_name's four characters without their outer blanks, in UTF-8.
std::string trimmed_view_name(KeyWord key) {
  KeyName name;
  key_name(key, name);
  std::string_view text(name.data(), name.size());
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  text.remove_suffix(text.size() - (text.find_last_not_of(' ') + 1));
  std::string utf8;
  for (char c : text) append_utf8(utf8, cp437_to_unicode(static_cast<std::uint8_t>(c)));
  return utf8;
}

// Names typed more easily than their glyphs, and the names of keys whose view name is shared.
struct Alias {
  std::string_view name;
  KeyWord key;
  bool written;  // the text writes it (the view name is shared)
};
constexpr Alias kAliases[] = {
    {"UP", 0x4800, false},    {"DOWN", 0x5000, false}, {"LEFT", 0x4B00, true},
    {"RIGHT", 0x4D00, false}, {"BTAB", 0x0F00, true},  {"^BS", 0x0E7F, false},
};

struct NameTable {
  std::map<std::string, KeyWord, std::less<>> keys;
  std::map<KeyWord, std::string> names;
  std::map<std::string, int, std::less<>> sharers;  // view names that several key words have
};

// Every view name that stands for exactly one key word: each character code with the key word
// the keyboard gives for it, and each extended scan code.
NameTable build_names() {
  std::map<std::string, std::vector<KeyWord>> owners;
  for (unsigned c = 1; c <= 0xFF; ++c) {
    const KeyWord key = character_key_word(static_cast<std::uint8_t>(c));
    owners[trimmed_view_name(key)].push_back(key);
  }
  for (unsigned s = 0; s <= 0xFF; ++s) {
    const auto key = static_cast<KeyWord>(s << 8);
    owners[trimmed_view_name(key)].push_back(key);
  }
  NameTable table;
  for (const auto& [name, keys] : owners) {
    if (keys.size() != 1) {
      table.sharers[name] = static_cast<int>(keys.size());
      continue;
    }
    table.keys[name] = keys.front();
    table.names[keys.front()] = name;
  }
  for (const Alias& alias : kAliases) {
    table.keys[std::string(alias.name)] = alias.key;
    if (alias.written) table.names[alias.key] = std::string(alias.name);
  }
  return table;
}

const NameTable& names() {
  static const NameTable table = build_names();
  return table;
}

bool is_printable_key(KeyWord key) {
  const unsigned c = key & 0xFF;
  return is_printable_ascii(c) && key == us_key_word(c);
}

// A printable character whose bare name would be read as syntax, or is no name.
bool needs_quotes(KeyWord key) {
  const char c = static_cast<char>(key & 0xFF);
  return c == '"' || c == '#' || c == '<' || c == '=' || !names().names.count(key);
}

void append_quoted(std::string& out, char c) {
  if (c == '"' || c == '\\') out += '\\';
  out += c;
}

// One key word as an item: its name, a one-character string, or <XXXX>.
std::string word_text(KeyWord key) {
  if (is_printable_key(key) && needs_quotes(key)) {
    std::string text = "\"";
    append_quoted(text, static_cast<char>(key & 0xFF));
    return text + "\"";
  }
  if (auto name = key_text_name(key)) return *name;
  return hex_word(key);
}

}  // namespace

std::optional<std::string> key_text_name(KeyWord key) {
  const auto found = names().names.find(key);
  if (found == names().names.end()) return std::nullopt;
  return found->second;
}

std::optional<KeyWord> key_of_text_name(std::string_view name) {
  const auto found = names().keys.find(name);
  if (found == names().keys.end()) return std::nullopt;
  return found->second;
}

std::string slot_key_text(Offset slot) {
  const KeyWord key = key_of_slot(slot);
  return word_text(char_code(key) != 0 ? character_key_word(char_code(key)) : key);
}

int key_words_sharing(std::string_view name) {
  const auto shared = names().sharers.find(name);
  return shared == names().sharers.end() ? 0 : shared->second;
}

std::string hex_word(KeyWord key) {
  char text[8];
  std::snprintf(text, sizeof text, "<%04X>", static_cast<unsigned>(key));
  return text;
}

std::string definition_items_text(const std::vector<KeyWord>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size();) {
    std::size_t run = i;
    while (run < words.size() && is_printable_key(words[run])) ++run;
    out += ' ';
    if (run - i >= 3) {
      out += '"';
      for (; i < run; ++i) append_quoted(out, static_cast<char>(words[i] & 0xFF));
      out += '"';
    } else {
      out += word_text(words[i++]);
    }
  }
  return out;
}

}  // namespace farlim
