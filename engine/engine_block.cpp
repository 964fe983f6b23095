#include "engine/engine_block.h"

namespace farlim {

std::optional<Segment> find_engine(const Memory& memory) {
  // The segment half of interrupt 16h's vector.
  const Segment candidate = memory.read_word(0, pc::vector_offset(pc::kKeyboardVector) + 2);
  if (memory.read_word(candidate, engine_field::engine_signature) == kSignatureLow &&
      memory.read_word(candidate, engine_field::engine_signature + 2) == kSignatureHigh)
    return candidate;
  return std::nullopt;
}

}  // namespace farlim

namespace farlim {

void end_through_engine(Platform& platform, const EngineBlock& block, std::uint16_t handed_over) {
  platform.end_through_engine(block.engine_psp(), handed_over);
}

}  // namespace farlim
