#include "files/key_text.h"

#include <algorithm>

#include "engine/definition_area.h"
#include "files/key_file_format.h"
#include "files/key_text_names.h"
#include "platform/pc/us_keyboard.h"

namespace farlim {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// The reader of one line. Every method stops at the line's first error.
class LineReader {
 public:
  LineReader(std::string_view line, int number, KeyText& text)
      : line_(line), number_(number), text_(text) {}

  void read() {
    skip_blanks();
    if (at_end() || peek() == '#') return;  // blank line or comment
    if (peek() == '=') return error(at_, "expected a key before '='");
    const std::size_t key_at = at_;
    const auto key = read_key();
    if (!key) return;
    const auto slot = slot_of_key(*key);
    if (!slot)
      return error(key_at, "key " + hex_word(*key) +
                               " has no slot: an extended key's scan code is 00h to 84h");
    skip_blanks();
    if (at_end() || peek() != '=') return error(at_, "expected '=' after the key");
    ++at_;
    std::vector<KeyWord> words;
    for (skip_blanks(); !at_end() && peek() != '#'; skip_blanks())
      if (!read_item(words)) return;
    record(*slot, key_at, std::move(words));
  }

 private:
  bool at_end() const { return at_ >= line_.size(); }
  char peek() const { return line_[at_]; }
  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++at_;
  }
  // A token without blanks from the current place; `stop` ends it too.
  std::string_view token(std::string_view stop = {}) {
    const std::size_t from = at_;
    while (!at_end() && !is_blank(peek()) && stop.find(peek()) == std::string_view::npos) ++at_;
    return line_.substr(from, at_ - from);
  }

  int column(std::size_t at) const {
    int characters = 1;
    for (std::size_t i = 0; i < at && i < line_.size(); ++i)
      if ((static_cast<unsigned char>(line_[i]) & 0xC0) != 0x80) ++characters;
    return characters;
  }
  void diagnose(KeyTextDiagnostic::Severity severity, std::size_t at, std::string message) {
    text_.diagnostics.push_back({severity, number_, column(at), std::move(message)});
  }
  void error(std::size_t at, std::string message) {
    diagnose(KeyTextDiagnostic::Severity::error, at, std::move(message));
  }
  void warning(std::size_t at, std::string message) {
    diagnose(KeyTextDiagnostic::Severity::warning, at, std::move(message));
  }

  std::optional<KeyWord> read_key() {
    const std::size_t from = at_;
    if (peek() == '"') {
      std::string characters;
      if (!read_string(characters)) return std::nullopt;
      if (characters.size() != 1) {
        error(from, "a key string holds exactly one character");
        return std::nullopt;
      }
      return us_key_word(static_cast<unsigned char>(characters[0]));
    }
    if (peek() == '<') return read_hex(token("="));
    // A name may itself hold '=' (~=, Alt-=): the key is the first part before an '=' that is
    // a name, so that both "~= = x" and "a=x" read as meant.
    const std::string_view whole = token();
    if (auto key = key_of_text_name(whole)) return key;
    for (std::size_t split = whole.find('=', 1); split != std::string_view::npos;
         split = whole.find('=', split + 1)) {
      if (auto key = key_of_text_name(whole.substr(0, split))) {
        at_ = from + split;
        return key;
      }
    }
    unknown_name(from, whole.substr(0, whole.find('=', 1)));
    return std::nullopt;
  }

  bool read_item(std::vector<KeyWord>& words) {
    const std::size_t from = at_;
    if (peek() == '"') {
      std::string characters;
      if (!read_string(characters)) return false;
      if (!at_end() && !is_blank(peek())) {
        error(at_, "expected a blank after the string");
        return false;
      }
      for (char c : characters) words.push_back(us_key_word(static_cast<unsigned char>(c)));
      return true;
    }
    if (peek() == '<') {
      const auto key = read_hex(token());
      if (!key) return false;
      if (*key == kDefinitionEnd) {
        error(from, "<FFFF> is the definition end and cannot stand in a definition");
        return false;
      }
      words.push_back(*key);
      return true;
    }
    const std::string_view name = token();
    const auto key = key_of_text_name(name);
    if (!key) {
      unknown_name(from, name);
      return false;
    }
    words.push_back(*key);
    return true;
  }

  // <XXXX>: exactly four hex digits between angle brackets.
  std::optional<KeyWord> read_hex(std::string_view hex) {
    const std::size_t from = at_ - hex.size();
    const bool well_formed = hex.size() == 6 && hex.front() == '<' && hex.back() == '>' &&
                             std::all_of(hex.begin() + 1, hex.end() - 1, is_hex_digit);
    if (!well_formed) {
      error(from, "bad key word '" + std::string(hex) + "': write four hex digits, as <1E61>");
      return std::nullopt;
    }
    unsigned value = 0;
    for (char c : hex.substr(1, 4)) value = value * 16 + hex_value(c);
    return static_cast<KeyWord>(value);
  }

  // A double-quoted string of printable ASCII with the escapes \" and \\.
  bool read_string(std::string& characters) {
    const std::size_t opening = at_++;
    for (;;) {
      if (at_end()) {
        error(opening, "unterminated string");
        return false;
      }
      char c = peek();
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        if (at_ + 1 >= line_.size() || (line_[at_ + 1] != '"' && line_[at_ + 1] != '\\')) {
          error(at_, "unknown escape in a string: only \\\" and \\\\ are escapes");
          return false;
        }
        c = line_[++at_];
      } else if (!is_printable_ascii(static_cast<unsigned char>(c))) {
        error(at_, "a string holds printable ASCII only: write other keys as names or <XXXX>");
        return false;
      }
      characters += c;
      ++at_;
    }
  }

  void unknown_name(std::size_t at, std::string_view name) {
    const int sharing = key_words_sharing(name);
    if (name == "\xE2\x86\x90")  // the glyph of Left and of Shift-Tab
      error(at, "'\xE2\x86\x90' names both Left and Shift-Tab: write LEFT or BTAB");
    else if (sharing != 0)
      error(at, "'" + std::string(name) + "' names " + std::to_string(sharing) +
                    " key words: write the one meant as <XXXX>" + (name == "~" ? " or \"~\"" : ""));
    else
      error(at, "unknown key name '" + std::string(name) + "'");
  }

  void record(Offset slot, std::size_t key_at, std::vector<KeyWord> words) {
    if (words.empty()) warning(key_at, "the key has no items: it gets no definition");
    auto [place, fresh] = text_.definitions.try_emplace(slot);
    if (!fresh)
      warning(key_at, "the key is defined again: this line replaces line " +
                          std::to_string(place->second.line));
    place->second = {std::move(words), number_, column(key_at)};
  }

  std::string_view line_;
  int number_;
  KeyText& text_;
  std::size_t at_ = 0;
};

std::uint16_t file_word(std::span<const std::uint8_t> file, std::size_t at) {
  return static_cast<std::uint16_t>(file[at] | file[at + 1] << 8);
}

void put_word(std::vector<std::uint8_t>& bytes, std::uint16_t word) {
  bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(word >> 8));
}

void set_word(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t word) {
  bytes[at] = static_cast<std::uint8_t>(word & 0xFF);
  bytes[at + 1] = static_cast<std::uint8_t>(word >> 8);
}

}  // namespace

bool KeyText::has_errors() const {
  return std::any_of(diagnostics.begin(), diagnostics.end(), [](const KeyTextDiagnostic& d) {
    return d.severity == KeyTextDiagnostic::Severity::error;
  });
}

KeyText parse_key_text(std::string_view text) {
  KeyText parsed;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // some editors begin with it
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    text.remove_prefix(kByteOrderMark.size());
  int number = 1;
  for (std::size_t start = 0; start <= text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    LineReader(text.substr(start, end - start), number, parsed).read();
    start = end + 1;
  }
  return parsed;
}

std::optional<std::vector<std::uint8_t>> compile_key_text(KeyText& text) {
  std::vector<std::uint8_t> bytes(kFileTableBytes, 0);
  set_word(bytes, 0, kFileHeaderWord);
  for (const auto& [slot, definition] : text.definitions) {
    if (definition.words.empty()) continue;
    const std::size_t end = bytes.size() + 2 * (definition.words.size() + 1);
    if (end > kLargestKeyFile) {
      text.diagnostics.push_back(
          {KeyTextDiagnostic::Severity::error, definition.line, definition.column,
           "with this definition the file would reach 64 KB, more than a key definition "
           "file can hold"});
      return std::nullopt;
    }
    set_word(bytes, slot, static_cast<std::uint16_t>(bytes.size()));
    for (KeyWord word : definition.words) put_word(bytes, word);
    put_word(bytes, kDefinitionEnd);
  }
  return bytes;
}

CompiledKeyText compile_key_text_of(std::string_view path, std::string_view text) {
  KeyText parsed = parse_key_text(text);
  CompiledKeyText compiled;
  if (!parsed.has_errors()) compiled.file = compile_key_text(parsed);
  for (const KeyTextDiagnostic& d : parsed.diagnostics) {
    const bool error = d.severity == KeyTextDiagnostic::Severity::error;
    compiled.diagnostics += std::string(path) + ":" + std::to_string(d.line) + ":" +
                            std::to_string(d.column) + (error ? ": error: " : ": warning: ") +
                            d.message + "\n";
  }
  return compiled;
}

std::string key_file_text(std::span<const std::uint8_t> file) {
  std::string out;
  for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2) {
    const std::size_t start = file_word(file, slot);
    if (start == 0) continue;
    std::vector<KeyWord> words;
    for (std::size_t at = start; file_word(file, at) != kDefinitionEnd; at += 2)
      words.push_back(file_word(file, at));
    if (words.empty()) continue;
    out += slot_key_text(slot) + " =" + definition_items_text(words) + "\n";
  }
  return out;
}

}  // namespace farlim
