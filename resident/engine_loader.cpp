#include "resident/engine_loader.h"

#include <algorithm>

#include "engine/definition_area.h"
#include "engine/engine_block.h"
#include "platform/pc/pc_memory.h"
#include "platform/machine/placement.h"

namespace farlim {
namespace {

constexpr Offset kVectorOffset = pc::vector_offset(pc::kKeyboardVector);

void lay_engine_psp(Memory& machine) {
  constexpr Segment psp = placement::kEnginePsp;
  for (Offset offset = 0; offset < pc::kPspBytes; ++offset) machine.write_byte(psp, offset, 0);
  machine.write_byte(psp, 0, pc::kPspInt20h[0]);
  machine.write_byte(psp, 1, pc::kPspInt20h[1]);
  machine.write_byte(psp, pc::kPspTailLength, 0x00);  // empty command tail
  machine.write_byte(psp, pc::kPspTailFirst, 0x0D);
  for (Offset offset = kEngineFcbOffset + 1; offset < kEngineFcbOffset + 12; ++offset)
    machine.write_byte(psp, offset, 0x20);  // default FCB with a blank name
}

}  // namespace

LoadOutcome load_engine(Memory& machine, std::uint16_t free_words) {
  if (find_engine(machine)) return LoadOutcome::already_loaded;
  lay_engine_psp(machine);

  EngineBlock laying(machine, placement::kEngineSegment);
  for (Offset offset = 0; offset < 0x20; ++offset) laying.set_byte(offset, 0);
  laying.set_word(engine_field::engine_signature, kSignatureLow);
  laying.set_word(engine_field::engine_signature + 2, kSignatureHigh);
  laying.set_word(engine_field::defs_segment, placement::kDefsSegment);
  laying.set_word(engine_field::default_free_words, free_words);
  laying.set_word(engine_field::engine_psp, placement::kEnginePsp);
  laying.set_byte(engine_field::engine_status, 0x00);
  laying.set_word(engine_field::saved_kbd_offset, machine.read_word(0, kVectorOffset));
  laying.set_word(engine_field::saved_kbd_segment, machine.read_word(0, kVectorOffset + 2));
  laying.set_word(engine_field::free_words, free_words);
  EngineBlock block(machine, placement::kEngineSegment);  // taken again, with its segments laid
  clear_definitions(block);
  // resident_bytes is one word: the largest area keeps FFFFh resident rather than a wrapped value.
  const std::uint32_t resident =
      (placement::kDefsSegment - placement::kEnginePsp) * 16u + block.area_end();
  block.set_word(engine_field::resident_bytes,
                 static_cast<std::uint16_t>(std::min<std::uint32_t>(resident, 0xFFFF)));

  // The vector last: until it names the engine, no control program finds a half-laid block.
  machine.write_word(0, kVectorOffset, placement::kEngineHandlerOffset);
  machine.write_word(0, kVectorOffset + 2, placement::kEngineSegment);
  return LoadOutcome::loaded;
}

}  // namespace farlim
