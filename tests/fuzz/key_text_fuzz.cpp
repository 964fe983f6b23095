// libFuzzer options: -max_len=8192
//
// The text form of key definition files and the file checks, on arbitrary bytes. The input is
// read twice: as a text and as a key definition file.
// - As text: diagnostics come in line order with a place from 1:1; every line that the target's
//   own reader of the text form reads (a table of key names written from the key views' names
//   and the aliases, <XXXX>, strings) defines its key with its words, unless a later line
//   defines it again; a text without errors compiles to a file that the checks find whole, that
//   the target's reader of the format reads back to the text's definitions, and whose dump reads
//   back to the same definitions and compiles to the same bytes.
// - As a file: a file that the checks find readable dumps to a text without errors that defines
//   the keys as the target's reader of the format reads them from the file, whose compiled file
//   the checks find whole and which defines the same keys.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/key_file_check.h"
#include "files/key_text.h"
#include "fuzz_machine.h"
#include "reference.h"

namespace farlim::fuzzing {
namespace {

// The key names a text may use, as the key views show them and with the aliases, written from
// the keyboard alone: a name the oracle does not know is one it makes no claim about.
std::map<std::string, KeyWord, std::less<>> known_names() {
  std::map<std::string, KeyWord, std::less<>> names;
  for (unsigned c = 0x21; c <= 0x7E; ++c)
    if (std::string_view("\"#<=~").find(static_cast<char>(c)) == std::string_view::npos)
      names[std::string(1, static_cast<char>(c))] = *reference::us_word(static_cast<std::uint8_t>(c));
  const auto scan_of = [](char letter) {
    return static_cast<KeyWord>(*reference::us_word(static_cast<std::uint8_t>(letter)) & 0xFF00);
  };
  for (char c = 1; c <= 0x1A; ++c)
    if (c != 0x08 && c != 0x09 && c != 0x0A && c != 0x0D)
      names[std::string("^") + static_cast<char>(c + 0x40)] =
          static_cast<KeyWord>(scan_of(static_cast<char>('a' + c - 1)) | c);
  for (int n = 1; n <= 10; ++n) {
    const std::string number = std::to_string(n);
    const auto scan = [n](unsigned first) { return static_cast<KeyWord>((first + n - 1) << 8); };
    names["F" + number] = scan(0x3B);
    names["\\F" + number] = scan(0x54);
    names["^F" + number] = scan(0x5E);
    names["~F" + number] = scan(0x68);
  }
  const std::string_view alt_row = "QWERTYUIOP    ASDFGHJKL     ZXCVBNM";
  for (std::size_t i = 0; i < alt_row.size(); ++i)
    if (alt_row[i] != ' ') names[std::string("~") + alt_row[i]] = static_cast<KeyWord>((0x10 + i) << 8);
  const std::string_view alt_digits = "1234567890-";
  for (std::size_t i = 0; i < alt_digits.size(); ++i)
    names[std::string("~") + alt_digits[i]] = static_cast<KeyWord>((0x78 + i) << 8);
  const std::pair<const char*, KeyWord> named[] = {
      {"SPAC", 0x3920}, {"CR", 0x1C0D},   {"^J", 0x1C0A},   {"^I", 0x0F09},   {"^H", 0x0E08},
      {"^[", 0x011B},   {"^\\", 0x2B1C}, {"^]", 0x1B1D},   {"^6", 0x071E},   {"^-", 0x0C1F},
      {"^2", 0x0300},   {"HOME", 0x4700}, {"PGUP", 0x4900}, {"PAUS", 0x4A00}, {"FILL", 0x4C00},
      {"NOTR", 0x4E00}, {"END", 0x4F00},  {"PGDN", 0x5100}, {"INS", 0x5200},  {"DEL", 0x5300},
      {"^PSC", 0x7200}, {"^<--", 0x7300}, {"^-->", 0x7400}, {"^END", 0x7500}, {"^PGD", 0x7600},
      {"^HOM", 0x7700}, {"^PGU", 0x8400}, {"UP", 0x4800},   {"DOWN", 0x5000}, {"LEFT", 0x4B00},
      {"RIGHT", 0x4D00}, {"BTAB", 0x0F00}, {"^BS", 0x0E7F},
  };
  for (const auto& [name, key] : named) names[name] = key;
  return names;
}

// A line as the oracle reads it: the slot it defines and the words, when every token of it is
// one the oracle knows (a known name, <XXXX>, a string of printable characters); none else.
struct Claim {
  std::uint32_t slot;
  std::vector<KeyWord> words;
};
std::optional<Claim> claim_of(std::string_view line) {
  static const std::map<std::string, KeyWord, std::less<>> names = known_names();
  std::size_t at = 0;
  const auto blank = [&line](std::size_t i) {
    return line[i] == ' ' || line[i] == '\t' || line[i] == '\r';
  };
  const auto skip_blanks = [&] { while (at < line.size() && blank(at)) ++at; };
  const auto token = [&](bool stop_at_equals) {
    const std::size_t from = at;
    while (at < line.size() && !blank(at) && !(stop_at_equals && line[at] == '=')) ++at;
    return line.substr(from, at - from);
  };
  const auto string = [&]() -> std::optional<std::string> {
    std::string characters;
    for (++at; at < line.size(); ++at) {
      char c = line[at];
      if (c == '"') { ++at; return characters; }
      if (c == '\\') {
        if (at + 1 >= line.size() || (line[at + 1] != '"' && line[at + 1] != '\\'))
          return std::nullopt;
        c = line[++at];
      } else if (c < 0x20 || c > 0x7E) {
        return std::nullopt;
      }
      characters += c;
    }
    return std::nullopt;
  };
  const auto hex = [](std::string_view text) -> std::optional<KeyWord> {
    if (text.size() != 6 || text.front() != '<' || text.back() != '>') return std::nullopt;
    unsigned value = 0;
    for (const char c : text.substr(1, 4)) {
      const char* digits = "0123456789ABCDEF0123456789abcdef";
      const char* found = std::strchr(digits, c);
      if (c == 0 || !found) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(found - digits) % 16;
    }
    return static_cast<KeyWord>(value);
  };
  skip_blanks();
  if (at == line.size() || line[at] == '#') return std::nullopt;
  std::optional<KeyWord> key;
  if (line[at] == '"') {
    const std::optional<std::string> characters = string();
    if (!characters || characters->size() != 1) return std::nullopt;
    key = reference::us_word(static_cast<std::uint8_t>((*characters)[0]));
  } else if (line[at] == '<') {
    key = hex(token(true));
  } else {
    const auto found = names.find(token(true));
    if (found != names.end()) key = found->second;
  }
  if (!key) return std::nullopt;
  const std::optional<std::uint32_t> slot = reference::slot_of(*key);
  if (!slot) return std::nullopt;
  skip_blanks();
  if (at == line.size() || line[at] != '=') return std::nullopt;
  ++at;
  Claim claim{*slot, {}};
  for (skip_blanks(); at < line.size() && line[at] != '#'; skip_blanks()) {
    if (line[at] == '"') {
      const std::optional<std::string> characters = string();
      if (!characters || (at < line.size() && !blank(at))) return std::nullopt;
      for (const char c : *characters)
        claim.words.push_back(*reference::us_word(static_cast<std::uint8_t>(c)));
    } else if (line[at] == '<') {
      const std::optional<KeyWord> word = hex(token(false));
      if (!word || *word == 0xFFFF) return std::nullopt;
      claim.words.push_back(*word);
    } else {
      const auto found = names.find(token(false));
      if (found == names.end()) return std::nullopt;
      claim.words.push_back(found->second);
    }
  }
  return claim;
}

// Every line the oracle reads defines its key with its words, unless a later line defines the
// key again; and a definition given by such a line is that line's key's.
void check_claims(std::string_view text, const KeyText& parsed) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::map<int, Claim> claims;
  int number = 1;
  for (std::size_t start = 0; start <= text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (std::optional<Claim> claim = claim_of(text.substr(start, end - start)))
      claims.emplace(number, std::move(*claim));
    start = end + 1;
  }
  for (const auto& [line, claim] : claims) {
    const auto defined = parsed.definitions.find(static_cast<Offset>(claim.slot));
    if (defined == parsed.definitions.end() || defined->second.line < line)
      breach("line %d defines slot %03Xh, which the text does not have from it", line, claim.slot);
    if (defined->second.line == line && defined->second.words != claim.words)
      breach("line %d gives slot %03Xh %zu words, the text %zu", line, claim.slot,
             claim.words.size(), defined->second.words.size());
  }
  for (const auto& [slot, definition] : parsed.definitions) {
    const auto claim = claims.find(definition.line);
    if (claim != claims.end() && claim->second.slot != slot)
      breach("line %d defines slot %03Xh, not %03Xh", definition.line, claim->second.slot, slot);
  }
}

// A file read back by the oracle's reader of the format gives these definitions.
void check_file_gives(std::span<const std::uint8_t> file,
                      const std::vector<std::pair<Offset, std::vector<KeyWord>>>& keys,
                      const char* what) {
  const reference::Definitions read = reference::file_definitions(file);
  reference::Definitions wanted;
  for (const auto& [slot, words] : keys) wanted[slot] = words;
  if (read != wanted)
    breach("%s gives %zu keys their definitions, the oracle reads %zu that differ", what,
           wanted.size(), read.size());
}

void check_diagnostics(const KeyText& text) {
  int line = 1;
  for (const KeyTextDiagnostic& said : text.diagnostics) {
    if (said.line < line || said.column < 1 || said.message.empty())
      breach("diagnostic at %d:%d after line %d: \"%s\"", said.line, said.column, line,
             said.message.c_str());
    line = said.line;
  }
}

void check_whole(std::span<const std::uint8_t> file, const char* what) {
  const std::vector<KeyFileBreach> breaches = check_key_file(file);
  if (!breaches.empty())
    breach("%s breaks the file's invariants at %04Xh: %s", what, breaches.front().offset,
           breaches.front().message.c_str());
}

// The definitions a text gives, empty ones left out as the file leaves them out.
std::vector<std::pair<Offset, std::vector<KeyWord>>> defined(const KeyText& text) {
  std::vector<std::pair<Offset, std::vector<KeyWord>>> keys;
  for (const auto& [slot, definition] : text.definitions)
    if (!definition.words.empty()) keys.emplace_back(slot, definition.words);
  return keys;
}

// A file the checks find whole: its dump reads back without errors to a file of the same bytes.
void check_round_trip(const std::vector<std::uint8_t>& file) {
  const std::string dumped = key_file_text(file);
  KeyText again = parse_key_text(dumped);
  if (again.has_errors())
    breach("the dump of a compiled file does not read back: %d:%d %s",
           again.diagnostics.front().line, again.diagnostics.front().column,
           again.diagnostics.front().message.c_str());
  const std::optional<std::vector<std::uint8_t>> recompiled = compile_key_text(again);
  if (!recompiled || *recompiled != file) breach("dump and compile changed a compiled file");
}

void fuzz_text(std::string_view bytes) {
  KeyText text = parse_key_text(bytes);
  check_diagnostics(text);
  check_claims(bytes, text);
  if (text.has_errors()) return;
  const auto keys = defined(text);
  const std::optional<std::vector<std::uint8_t>> file = compile_key_text(text);
  if (!file) {
    if (!text.has_errors()) breach("compile refused a text and said no error");
    return;
  }
  check_whole(*file, "a compiled text");
  if (const char* fault = reference::read_key_file(*file).fault)
    breach("a compiled text, read back: %s", fault);
  check_file_gives(*file, keys, "a compiled text");
  if (defined(parse_key_text(key_file_text(*file))) != keys)
    breach("the dump of a compiled text defines other keys");
  check_round_trip(*file);
}

void fuzz_file(std::span<const std::uint8_t> bytes) {
  if (!readable(check_key_file(bytes))) return;
  KeyText text = parse_key_text(key_file_text(bytes));
  check_diagnostics(text);
  if (text.has_errors())
    breach("the dump of a readable file does not read back: %d:%d %s",
           text.diagnostics.front().line, text.diagnostics.front().column,
           text.diagnostics.front().message.c_str());
  check_file_gives(bytes, defined(text), "the dump of a readable file");
  // Shared definitions written out in full may make a file too large, which compile says.
  const std::optional<std::vector<std::uint8_t>> file = compile_key_text(text);
  if (!file) {
    if (!text.has_errors()) breach("compile refused a dumped file and said no error");
    return;
  }
  check_whole(*file, "a readable file dumped and compiled");
  check_round_trip(*file);
}

}  // namespace
}  // namespace farlim::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  farlim::fuzzing::fuzz_text(std::string_view(reinterpret_cast<const char*>(data), size));
  farlim::fuzzing::fuzz_file(std::span<const std::uint8_t>(data, size));
  return 0;
}
