// libFuzzer options: -max_len=512
//
// Recordings in a session: the key replacer with its recorder on typed bytes cut into reads, over
// a random definition area as the engine's own operations leave one, with F12 and F5 among the
// keys, pastes around some, a farlim1 holding the image's lock now and then, and the area cleared
// to another size between two reads as a farlim1 elsewhere would. After every read:
// - the area passes the consistency check that load and merge are held to;
// - nothing was written outside the engine block and the definition segment;
// - while a farlim1 holds the lock, nothing at all was written;
// - no more slots were written than record keys ended in the read (one that a read cuts is whole
//   in the next), and the user's terminal got nothing but bells;
// - a slot that a store wrote is emptied (0) or names a definition with at least one key word,
//   appended at or past the data_end that the read began with: a recording of which nothing fits
//   is no definition, and never lands in place of one.
//
// Input: four bytes of area seed; a settings byte (bits 0-2: the terminal, of terminal_of;
// bits 3-7: the longest read less one); a word seeding the read lengths (0: every read the
// longest); four bytes of lock answers (bit n: a farlim1 holds the lock during read n, modulo
// 32); a byte n (0: none) and a byte w: before read n - 1 the area is cleared with 1 + 7w free
// words; then the typed bytes, where FCh stands for F12, FDh for F5, FEh and FFh for the paste
// marks.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_machine.h"
#include "platform/terminal/terminfo_keys.h"
#include "resident/key_recorder.h"
#include "resident/key_replacer.h"

namespace farlim::fuzzing {
namespace {

using placement::kDefsSegment;
using placement::kEngineSegment;

constexpr std::string_view kF12 = "\x1B[24~";
constexpr std::uint16_t kLargestFreeArea = 512;

const TerminalKeys* terminal_of(unsigned choice) {
  static const std::array<std::optional<TerminalKeys>, 4> terminals = {
      std::nullopt, terminfo_keys("xterm-256color"), terminfo_keys("linux"),
      terminfo_keys("rxvt-unicode")};
  const std::optional<TerminalKeys>& entry = terminals[choice % terminals.size()];
  return entry ? &*entry : nullptr;
}

// The typed bytes with the few tokens that make recordings likely written out.
std::string typed_bytes(std::string_view tokens) {
  std::string bytes;
  for (const char token : tokens) {
    switch (static_cast<std::uint8_t>(token)) {
      case 0xFC: bytes += kF12; break;
      case 0xFD: bytes += "\x1B[15~"; break;
      case 0xFE: bytes += "\x1B[200~"; break;
      case 0xFF: bytes += "\x1B[201~"; break;
      default: bytes += token;
    }
  }
  return bytes;
}

// The machine as the recorder sees it: reads pass, and a write outside the engine block and the
// definition segment, or any write while a farlim1 holds the lock, is a breach.
class WatchedWrites final : public Memory {
 public:
  explicit WatchedWrites(MappedMemory& memory) : memory_(memory) {}
  std::uint8_t read_byte(Segment segment, Offset offset) const override {
    return memory_.read_byte(segment, offset);
  }
  void write_byte(Segment segment, Offset offset, std::uint8_t value) override {
    if (locked) breach("a write at %04X:%04Xh while a farlim1 holds the lock", segment, offset);
    const std::uint32_t at = linear(segment, offset);
    const bool in_block = at >= linear(kEngineSegment, 0) && at < linear(kEngineSegment, 0x1B);
    const bool in_area = at >= linear(kDefsSegment, 0) && at < linear(kDefsSegment, 0) + 0x10000;
    if (!in_block && !in_area)
      breach("a write at %04X:%04Xh, outside the engine block and the definitions", segment,
             offset);
    ++writes;
    const std::uint32_t in_segment = at - linear(kDefsSegment, 0);
    if (in_area && in_segment >= kFirstSlot && in_segment < kSlotTableEnd)
      slots_written.insert(in_segment & ~1u);
    memory_.write_byte(segment, offset, value);
  }

  bool locked = false;
  std::size_t writes = 0;
  std::set<std::uint32_t> slots_written;

 private:
  MappedMemory& memory_;
};

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

}  // namespace
}  // namespace farlim::fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  farlim::fuzzing::check_random_areas();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace farlim;
  using namespace farlim::fuzzing;
  FuzzMachine& machine = FuzzMachine::instance();
  machine.reset_engine_memory();

  Input input(data, size);
  const std::uint32_t seed = input.double_word();
  const std::uint8_t settings = input.byte();
  const TerminalKeys* terminal = terminal_of(settings & 0x07);
  const std::uint32_t longest_read = 1 + (settings >> 3);
  const std::uint16_t lengths_seed = input.word();
  Random read_lengths(lengths_seed);
  const std::uint32_t locked_reads = input.double_word();
  const std::uint8_t clear_before = input.byte();
  const auto clear_free_words = static_cast<std::uint16_t>(1 + input.byte() * 7);
  const std::string typed = typed_bytes(input.rest());

  MappedMemory& memory = machine.memory();
  lay_random_area(memory, seed);
  EngineBlock block(memory, kEngineSegment);
  // Every store lays the free area again: kept to some hundred words, it costs little.
  if (block.free_words() > kLargestFreeArea) {
    block.set_word(engine_field::free_words,
                   static_cast<std::uint16_t>(1 + block.free_words() % kLargestFreeArea));
    lay_free_area(memory, block);
  }
  WatchedWrites watched(memory);
  KeyReplacer replacer(watched, terminal, [] { return false; });
  KeyRecorder recorder(watched, RecordKey::f12(), [&watched](const std::function<void()>& store) {
    if (watched.locked) return false;
    store();
    return true;
  });
  replacer.record_with(recorder);

  std::string to_command, to_user;
  std::size_t read = 0;
  for (std::size_t at = 0; at < typed.size(); ++read) {
    if (clear_before != 0 && read == clear_before - 1u) {
      block.set_word(engine_field::free_words, clear_free_words);
      clear_definitions(block);
    }
    watched.locked = (locked_reads >> read % 32 & 1) != 0;
    const std::uint32_t data_end_before = block.data_end();
    watched.writes = 0;
    watched.slots_written.clear();
    const std::string_view bytes = std::string_view(typed).substr(
        at, lengths_seed == 0 ? longest_read : 1 + read_lengths.below(longest_read));
    at += bytes.size();
    to_command.clear();
    to_user.clear();
    replacer.typed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                   to_command, to_user);

    if (to_user.find_first_not_of('\a') != std::string::npos)
      breach("read %zu: the user's terminal gets more than bells", read);
    if (watched.writes == 0) continue;  // the area is as the last check found it
    if (const std::optional<std::string> fault = testing::area_fault(block))
      breach("read %zu: %s", read, fault->c_str());
    // The record keys that end in this read: one that a read cuts is whole in the next.
    const std::size_t record_keys = count_of(std::string_view(typed).substr(0, at), kF12) -
                                    count_of(std::string_view(typed).substr(0, at - bytes.size()),
                                             kF12);
    if (watched.slots_written.size() > record_keys)
      breach("read %zu: %zu slots written with %zu record keys", read,
             watched.slots_written.size(), record_keys);
    for (const std::uint32_t slot : watched.slots_written) {
      const Offset start = memory.read_word(kDefsSegment, static_cast<Offset>(slot));
      if (start == 0) continue;
      if (start < data_end_before || start >= block.data_end())
        breach("read %zu: slot %03Xh names %04Xh, not a definition appended from %04Xh to %04Xh",
               read, slot, start, data_end_before, block.data_end());
      if (memory.read_word(kDefsSegment, start) == kDefinitionEnd)
        breach("read %zu: slot %03Xh names an empty definition", read, slot);
    }
  }
  return 0;
}
