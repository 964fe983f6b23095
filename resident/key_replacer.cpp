#include "resident/key_replacer.h"

#include <utility>

#include "engine/definition_area.h"
#include "engine/engine_block.h"
#include "platform/terminal/key_encoder.h"

namespace farlim {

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

void KeyReplacer::typed(std::span<const std::uint8_t> bytes, std::string& to_command) {
  decoder_.feed(bytes);
  decoder_.flush();
  std::size_t at = 0;
  while (const std::optional<DecodedInput> input = decoder_.next_input()) {
    const std::span<const std::uint8_t> its_bytes = bytes.subspan(at, input->bytes);
    at += input->bytes;
    if (input->kind == DecodedInput::Kind::paste_start) pasting_ = true;
    if (input->kind == DecodedInput::Kind::paste_end) pasting_ = false;
    if (input->kind == DecodedInput::Kind::key && !pasting_ && replace(input->key, to_command))
      continue;
    to_command.append(reinterpret_cast<const char*>(its_bytes.data()), its_bytes.size());
  }
}

// The definition's key words, up to its end or the end of the segment, each as the session's
// terminal sends it; they are not looked up again.
bool KeyReplacer::replace(KeyWord key, std::string& to_command) {
  const std::optional<Replacement> replacement = replacement_of(memory_, key);
  if (!replacement || control_program_in_foreground_()) return false;
  for_each_definition_word(memory_, replacement->area, replacement->start,
                           [&](KeyWord word) { encode_key(word, terminal_, to_command); });
  return true;
}

}  // namespace farlim
