#include "engine/engine_block.h"

namespace farlim {

std::optional<Segment> find_engine(const Memory& memory) {
  const Segment candidate = memory.read_word(0x0000, 0x005A);  // segment half of vector 16h
  if (memory.read_word(candidate, 0x0003) == kSignatureLow &&
      memory.read_word(candidate, 0x0005) == kSignatureHigh)
    return candidate;
  return std::nullopt;
}

}  // namespace farlim

namespace farlim {

void end_through_engine(Platform& platform, const EngineBlock& block, std::uint16_t handed_over) {
  platform.end_through_engine(block.engine_psp(), handed_over);
}

}  // namespace farlim
