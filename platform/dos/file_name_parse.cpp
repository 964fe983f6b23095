#include "platform/dos/file_name_parse.h"

#include <algorithm>
#include <string_view>

namespace farlim {
namespace {

constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::size_t kTailCharacters = 126;  // PSP 81h-FEh, the CR at FFh at the latest
constexpr std::uint8_t kSwitchCharacter = '/';

// Upper case of bytes 80h-A5h in the country information of code page 437; every byte above A5h
// is its own upper case. Accented letters without a capital in the code page lose the accent.
constexpr std::array<std::uint8_t, 0x26> kCp437UpperCase = {
    0x80, 0x9A, 0x90, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45, 0x49, 0x49,
    0x49, 0x8E, 0x8F, 0x90, 0x92, 0x92, 0x4F, 0x99, 0x4F, 0x55, 0x55, 0x59, 0x99,
    0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0x41, 0x49, 0x4F, 0x55, 0xA5, 0xA5};

std::uint8_t upper_case(std::uint8_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 0x20);
  if (c >= 0x80 && c < 0x80 + kCp437UpperCase.size()) return kCp437UpperCase[c - 0x80];
  return c;
}

bool is_one_of(std::uint8_t c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Ends a name or an extension; so does every control character.
bool is_terminator(std::uint8_t c) { return c < 0x20 || is_one_of(c, ".\"/\\[]:<|>+=;, "); }

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t'; }

// The one separator that flag bit 0 passes over before a name.
bool is_separator(std::uint8_t c) { return is_one_of(c, ":<|>+=;,"); }

// What COMMAND counts as the space between the words of a command line.
bool is_command_delimiter(std::uint8_t c) { return is_one_of(c, " \t,;="); }

// The text as DOS reads it: past the end of the span stands a carriage return.
class Text {
 public:
  explicit Text(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t at(std::size_t position) const {
    return position < bytes_.size() ? bytes_[position] : kCarriageReturn;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Reads a name or an extension into its blank-padded field: characters past the field's width
// are consumed and dropped, '*' fills the rest of the field with '?'. Returns the position of
// the terminator; any '?' or '*' read sets wildcard.
std::size_t read_field(const Text& text, std::size_t position, std::span<std::uint8_t> field,
                       bool& wildcard) {
  std::size_t filled = 0;
  for (;; ++position) {
    const std::uint8_t c = upper_case(text.at(position));
    if (is_terminator(c)) break;
    if (c == '?' || c == '*') wildcard = true;
    if (filled == field.size()) continue;
    if (c == '*') {
      std::fill(field.begin() + static_cast<std::ptrdiff_t>(filled), field.end(), '?');
      filled = field.size();
    } else {
      field[filled++] = c;
    }
  }
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(filled), field.end(), ' ');
  return position;
}

// COMMAND passes over delimiters and switches ('/' and the one letter after it) between the
// words that it parses into the default FCBs.
std::size_t skip_switches(const Text& text, std::size_t position) {
  for (;;) {
    while (is_command_delimiter(text.at(position))) ++position;
    if (text.at(position) != kSwitchCharacter) return position;
    ++position;
    while (is_command_delimiter(text.at(position))) ++position;
    if (text.at(position) != kCarriageReturn) ++position;
  }
}

}  // namespace

ParseAnswer parse_file_name_into(std::span<const std::uint8_t> bytes, std::uint8_t flags,
                                 std::span<std::uint8_t, 16> fcb, const DriveExists& drive_exists) {
  // The call sees one 64 KB segment at most, and the count it answers is a word.
  const Text text(bytes.first(std::min<std::size_t>(bytes.size(), 0xFFFF)));
  const auto name = fcb.subspan<1, 8>();
  const auto extension = fcb.subspan<9, 3>();
  if ((flags & kParseKeepDrive) == 0) fcb[0] = 0;
  if ((flags & kParseKeepName) == 0) std::fill(name.begin(), name.end(), ' ');
  if ((flags & kParseKeepExtension) == 0) std::fill(extension.begin(), extension.end(), ' ');
  std::fill(fcb.begin() + 12, fcb.end(), 0);  // current block and record size

  std::size_t position = 0;
  while (is_blank(text.at(position))) ++position;
  if ((flags & kParseSkipSeparators) != 0 && is_separator(text.at(position))) {
    ++position;
    while (is_blank(text.at(position))) ++position;
  }

  std::uint8_t result = kParseOk;
  const std::uint8_t letter = upper_case(text.at(position));
  if (!is_terminator(letter) && text.at(position + 1) == ':') {
    // A bad drive letter is still stored, as its number modulo 256.
    const auto drive = static_cast<std::uint8_t>(letter - '@');
    if (drive < 1 || drive > 26 || !drive_exists(drive)) result = kParseInvalidDrive;
    fcb[0] = drive;
    position += 2;
  }

  bool wildcard = false;
  if (!is_terminator(upper_case(text.at(position)))) {
    position = read_field(text, position, name, wildcard);
  }
  // A dot always starts an extension, so "name." blanks a kept one.
  if (text.at(position) == '.') position = read_field(text, position + 1, extension, wildcard);
  if (wildcard) result |= kParseWildcard;
  return {result, static_cast<std::uint16_t>(position)};
}

ProgramStart build_program_start(const std::vector<std::string>& arguments,
                                 std::uint8_t dos_major, const DriveExists& drive_exists) {
  ProgramStart start;
  std::string line;
  for (const std::string& argument : arguments) line += ' ' + argument;
  line.resize(std::min(line.size(), kTailCharacters));
  start.tail[0] = static_cast<std::uint8_t>(line.size());
  std::copy(line.begin(), line.end(), start.tail.begin() + 1);
  start.tail[1 + line.size()] = kCarriageReturn;

  // COMMAND parses the FCBs from the same line, with flags 01h: blanks and one separator before
  // a name are passed over, and drive, name and extension are always written.
  const std::span<const std::uint8_t> bytes(start.tail.data() + 1, line.size());
  const Text text(bytes);
  const auto fcb1 = std::span(start.fcbs).subspan<0, 16>();
  const auto fcb2 = std::span(start.fcbs).subspan<16, 16>();
  std::size_t position = dos_major <= 2 ? skip_switches(text, 0) : 0;
  const ParseAnswer first =
      parse_file_name_into(bytes.subspan(position), kParseSkipSeparators, fcb1, drive_exists);
  position = skip_switches(text, position + first.consumed);
  const ParseAnswer second =
      parse_file_name_into(bytes.subspan(position), kParseSkipSeparators, fcb2, drive_exists);

  if (first.result == kParseInvalidDrive) start.ax |= 0x00FF;
  if (second.result == kParseInvalidDrive) start.ax |= 0xFF00;
  return start;
}

}  // namespace farlim
