// libFuzzer options: -max_len=8192
//
// The text form of key definition files and the file checks, on arbitrary bytes. The input is
// read twice: as a text and as a key definition file.
// - As text: diagnostics come in line order with a place from 1:1; a text without errors
//   compiles to a file that the checks find whole, and the dump of that file reads back to the
//   same definitions and compiles to the same bytes.
// - As a file: a file that the checks find readable dumps to a text without errors, whose
//   compiled file the checks find whole and which defines the same keys.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/key_file_check.h"
#include "files/key_text.h"
#include "fuzz_machine.h"

namespace farlim::fuzzing {
namespace {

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
  if (text.has_errors()) return;
  const auto keys = defined(text);
  const std::optional<std::vector<std::uint8_t>> file = compile_key_text(text);
  if (!file) {
    if (!text.has_errors()) breach("compile refused a text and said no error");
    return;
  }
  check_whole(*file, "a compiled text");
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
