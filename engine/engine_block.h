// The resident engine's data block at offset 0 of the engine segment, reached only through memory.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/pc/pc_memory.h"
#include "platform/platform.h"

namespace farlim {

// Field offsets in the engine block; words are little-endian.
namespace engine_field {
inline constexpr Offset caller_psp = 0x00;
inline constexpr Offset engine_signature = 0x03;  // FDh FCh FFh FEh
inline constexpr Offset defs_segment = 0x07;
inline constexpr Offset data_end = 0x09;
inline constexpr Offset area_end = 0x0B;
inline constexpr Offset default_free_words = 0x0D;
inline constexpr Offset engine_psp = 0x0F;
inline constexpr Offset engine_status = 0x11;  // FFh = OFF, any other value = ON
inline constexpr Offset saved_kbd_offset = 0x12;
inline constexpr Offset saved_kbd_segment = 0x14;
inline constexpr Offset area_rebuilt = 0x16;
inline constexpr Offset resident_bytes = 0x17;
inline constexpr Offset free_words = 0x19;
}  // namespace engine_field

inline constexpr std::uint16_t kSignatureLow = 0xFCFD;   // word at 0003h
inline constexpr std::uint16_t kSignatureHigh = 0xFEFF;  // word at 0005h
inline constexpr std::uint8_t kEngineOff = 0xFF;

// The file control block of the engine's PSP that save, load and merge work on: the PSP's
// first default FCB, over which the driver copies the command line's two.
inline constexpr Offset kEngineFcbOffset = pc::kPspDefaultFcbs;
inline constexpr std::uint16_t kEngineFcbBytes = 32;

// Typed access to the fields of one engine block in live memory. The segments that the block
// names are read once, when it is taken: a run works on one definition area and one PSP, even
// when a write into an area laid over the block changes those words meanwhile.
class EngineBlock {
 public:
  EngineBlock(Memory& memory, Segment segment)
      : memory_(memory),
        segment_(segment),
        defs_segment_(word(engine_field::defs_segment)),
        engine_psp_(word(engine_field::engine_psp)) {}

  Segment segment() const { return segment_; }
  Memory& memory() const { return memory_; }

  std::uint16_t word(Offset field) const { return memory_.read_word(segment_, field); }
  void set_word(Offset field, std::uint16_t value) { memory_.write_word(segment_, field, value); }
  std::uint8_t byte(Offset field) const { return memory_.read_byte(segment_, field); }
  void set_byte(Offset field, std::uint8_t value) { memory_.write_byte(segment_, field, value); }

  Segment defs_segment() const { return defs_segment_; }
  Segment engine_psp() const { return engine_psp_; }
  std::uint16_t data_end() const { return word(engine_field::data_end); }
  std::uint16_t area_end() const { return word(engine_field::area_end); }
  std::uint16_t free_words() const { return word(engine_field::free_words); }
  std::uint16_t default_free_words() const { return word(engine_field::default_free_words); }

 private:
  Memory& memory_;
  Segment segment_;
  Segment defs_segment_;
  Segment engine_psp_;
};

// The engine is present when the segment that interrupt 16h names holds the signature.
std::optional<Segment> find_engine(const Memory& memory);

}  // namespace farlim

namespace farlim {
// Ends the run by a far transfer to offset 0 of the engine's PSP, handing over a value in DX.
[[noreturn]] void end_through_engine(Platform& platform, const EngineBlock& block,
                                     std::uint16_t handed_over);
}  // namespace farlim
