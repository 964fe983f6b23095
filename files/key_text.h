// Key definition files as text that a person reads and writes: one line per defined key,
// "KEY = ITEM ITEM ...", with the key views' names, "strings" of typed characters and <XXXX>
// key words. Pure functions over strings and bytes, so that they can be driven by anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace farlim {

struct KeyTextDiagnostic {
  enum class Severity { warning, error };
  Severity severity = Severity::error;
  int line = 0;    // from 1
  int column = 0;  // from 1, in characters (UTF-8 sequences count once)
  std::string message;
};

struct KeyTextDefinition {
  std::vector<KeyWord> words;  // empty: the key has no definition
  int line = 0;                // where the definition was given
  int column = 0;              // of its key
};

struct KeyText {
  std::map<Offset, KeyTextDefinition> definitions;  // by slot offset, so in slot order
  std::vector<KeyTextDiagnostic> diagnostics;       // in line order
  bool has_errors() const;
};

// Reads the text form. A line with an error defines nothing; the other lines still count.
KeyText parse_key_text(std::string_view text);

// The bytes that save writes for the definitions: slot order, no sharing, no empty definition.
// None, with an error added to the diagnostics, when the file would be 64 KB or more.
std::optional<std::vector<std::uint8_t>> compile_key_text(KeyText& text);

// The largest text that the commands read: far more than 64 KB of definitions need.
inline constexpr std::size_t kLargestKeyText = 16u << 20;

// A text read from path, compiled as farlim-keys compile and edit take it.
struct CompiledKeyText {
  std::optional<std::vector<std::uint8_t>> file;  // none when the text has an error
  // Every diagnostic, a line each: "PATH:LINE:COLUMN: error: MESSAGE" (or "warning:").
  std::string diagnostics;
};
CompiledKeyText compile_key_text_of(std::string_view path, std::string_view text);

// The text of a key definition file, keys in slot order, each key's definition written in full
// even where slots share it; empty definitions, which the engine takes for none, are left out.
// Expects a file that key_file_check finds readable.
std::string key_file_text(std::span<const std::uint8_t> file);

}  // namespace farlim
