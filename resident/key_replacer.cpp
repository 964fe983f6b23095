#include "resident/key_replacer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "engine/definition_area.h"
#include "engine/engine_block.h"
#include "platform/terminal/key_encoder.h"

namespace farlim {
namespace {

// The marks that a terminal puts around pasted text.
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

}  // namespace

std::optional<Replacement> replacement_of(const Memory& memory, KeyWord key) {
  const std::optional<Segment> engine = find_engine(memory);
  if (!engine) return std::nullopt;
  if (memory.read_byte(*engine, engine_field::engine_status) == kEngineOff) return std::nullopt;
  const Segment area = memory.read_word(*engine, engine_field::defs_segment);
  const std::optional<Offset> start = definition_start(memory, area, key);
  if (!start) return std::nullopt;
  return Replacement{area, *start};
}

KeyReplacer::KeyReplacer(Memory& memory, const TerminalKeys* terminal,
                         std::function<bool()> control_program_in_foreground)
    : memory_(memory),
      terminal_(terminal),
      control_program_in_foreground_(std::move(control_program_in_foreground)),
      decoder_(terminal) {}

void KeyReplacer::typed(std::span<const std::uint8_t> bytes, std::string& to_command,
                        std::string& to_user) {
  bytes = bytes.subspan(continue_mark(bytes, to_command));
  if (!mark_begun_.empty()) return;  // the whole read went on with the mark
  decoder_.feed(bytes);
  decoder_.flush();
  std::size_t at = 0;
  std::size_t passed_from = 0;  // the bytes from here on passed as typed
  while (const std::optional<DecodedInput> input = decoder_.next_input()) {
    const std::span<const std::uint8_t> its_bytes = bytes.subspan(at, input->bytes);
    at += input->bytes;
    if (input->kind == DecodedInput::Kind::paste_start) pasting_ = true;
    if (input->kind == DecodedInput::Kind::paste_end) pasting_ = false;
    const bool taken = !pasting_ && recorder_ && recorder_->take(*input, its_bytes, to_user);
    if (taken || (input->kind == DecodedInput::Kind::key && !pasting_ &&
                  replace(input->key, to_command, to_user))) {
      passed_from = at;
      continue;
    }
    to_command.append(reinterpret_cast<const char*>(its_bytes.data()), its_bytes.size());
    if (recorder_ && input->kind == DecodedInput::Kind::key) recorder_->sent(input->key, to_user);
  }
  note_mark_begun(bytes.subspan(passed_from));
}

// The bytes at the start of the read that go on with a mark begun at the end of the last one;
// they pass as typed, and the whole mark switches pasting.
std::size_t KeyReplacer::continue_mark(std::span<const std::uint8_t> bytes,
                                       std::string& to_command) {
  if (mark_begun_.empty()) return 0;
  const std::string_view mark = pasting_ ? kPasteEnd : kPasteStart;
  std::size_t taken = 0;
  while (taken < bytes.size() && mark_begun_.size() < mark.size() &&
         bytes[taken] == static_cast<std::uint8_t>(mark[mark_begun_.size()]))
    mark_begun_ += static_cast<char>(bytes[taken++]);
  to_command.append(reinterpret_cast<const char*>(bytes.data()), taken);
  if (mark_begun_.size() == mark.size()) {
    pasting_ = !pasting_;
    mark_begun_.clear();
  } else if (taken < bytes.size()) {
    mark_begun_.clear();  // what followed was no mark
  }
  return taken;
}

// Keeps the read's last bytes when they begin the mark that would switch pasting.
void KeyReplacer::note_mark_begun(std::span<const std::uint8_t> passed_as_typed) {
  const std::string_view mark = pasting_ ? kPasteEnd : kPasteStart;
  const std::string_view passed(reinterpret_cast<const char*>(passed_as_typed.data()),
                                passed_as_typed.size());
  for (std::size_t length = std::min(mark.size() - 1, passed.size()); length > 0; --length)
    if (passed.substr(passed.size() - length) == mark.substr(0, length)) {
      mark_begun_ = mark.substr(0, length);
      return;
    }
}

// The definition's key words, up to its end or the end of the segment, each as the session's
// terminal sends it; they are not looked up again.
// A recording takes the words as sent.
bool KeyReplacer::replace(KeyWord key, std::string& to_command, std::string& to_user) {
  const std::optional<Replacement> replacement = replacement_of(memory_, key);
  if (!replacement || control_program_in_foreground_()) return false;
  for_each_definition_word(memory_, replacement->area, replacement->start, [&](KeyWord word) {
    encode_key(word, terminal_, to_command);
    if (recorder_) recorder_->sent(word, to_user);
  });
  return true;
}

}  // namespace farlim
