// libFuzzer options: -max_len=256
//
// The key replacer on typed bytes cut into reads, over a random definition area that the input
// then damages (slots pointing anywhere, FFFEh and FFFFh and odd offsets among them, definitions
// that lose their end, the engine off, the vector or the definition segment moved, the signature
// broken), before the first read or between two. Each read's bytes for the command are compared
// with what an oracle of this file makes of the same reads, with a key decoder of its own and the
// area read straight from the image's bytes:
// - a key that the engine would replace (interrupt 16h names a block with the signature, its
//   status is not FFh, the key has a slot holding an offset other than 0 where the definition
//   does not begin with FFFFh, it is not inside a paste, and no control program is in the
//   foreground) gives exactly its definition's words as the terminal sends them, up to FFFFh or
//   the segment's end;
// - every other thing found gives exactly its own bytes (a terminal's reply among them);
// - a CSI or SS3 sequence that a read cuts waits for its rest, and is one key with it; when the
//   wait before the next read ends with no rest, its bytes pass as typed; at the input's end too;
// - a paste mark counts also when a read ends inside it, if its first part passed as typed: the
//   next read's first bytes complete it, passing as typed;
// - a read given out within a room of the command's queue (the replacer keeps the rest, and goes
//   on when asked) gives the same bytes, each part past the room by one definition at most;
// - the foreground is asked at most once per read, at the first key that would be replaced but
//   for it, and never else;
// - the replacer writes nothing, reads only the vector of interrupt 16h (0000h:0058h-005Bh), the
//   engine block (offsets 00h-1Ah of the segment the vector names) and the definition segment the
//   block names, and never reads a word at FFFFh of a segment (one that wraps to its offset 0).
//
// Input: four bytes of area seed; a settings byte (bits 0-2: the terminal, of terminal_of; bits
// 3-7: the longest read less one); a word seeding the read lengths (0: every read the longest);
// four bytes of answers (bit n: a control program is in the foreground at question n, modulo
// 32); a session byte (bits 0-3: the room, 64 bytes a unit, 0 for none; bit 4 + n % 4: before
// read n, the wait for a cut key's rest ends with none); a count byte (bits 0-2: how many damages
// follow); the damages, seven bytes each (a byte: bits 0-2 the kind, bits 3-7 the read before
// which it is done; three argument words, as damage() reads them); then the typed bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_machine.h"
#include "platform/terminal/key_decoder.h"
#include "platform/terminal/key_encoder.h"
#include "platform/terminal/terminfo_keys.h"
#include "resident/key_replacer.h"

namespace farlim::fuzzing {
namespace {

using placement::kDefsSegment;
using placement::kEnginePsp;
using placement::kEngineSegment;

constexpr std::uint32_t kVectorSegmentAt = 0x5A;  // linear: interrupt 16h's segment half
constexpr std::uint32_t kVectorOffsetAt = 0x58;
// The most words a definition has: a segment's.
constexpr std::size_t kSegmentWords = 0x8000;

// The watch and the oracle run at every byte that the replacer reads: they are kept out of the
// coverage that guides the fuzzer, which is the replacer's, and cost it nothing.
#define NOT_TRACED __attribute__((no_sanitize("coverage")))

NOT_TRACED std::uint16_t word_at(const std::uint8_t* image, std::uint32_t at) {
  return static_cast<std::uint16_t>(image[at] | image[at + 1] << 8);
}

// The terminals a session may have: none, or a few real entries, read once; 6 and 7 are 0 and 1.
const TerminalKeys* terminal_of(unsigned choice) {
  static const std::array<std::optional<TerminalKeys>, 6> terminals = {
      std::nullopt,          terminfo_keys("xterm-256color"), terminfo_keys("linux"),
      terminfo_keys("rxvt-unicode"), terminfo_keys("screen"),  terminfo_keys("scoansi")};
  const std::optional<TerminalKeys>& entry = terminals[choice % terminals.size()];
  return entry ? &*entry : nullptr;
}

// The machine as the replacer sees it: every read is checked against what the engine may read,
// and a write is a breach. What it may read follows from the image as it is when a read of typed
// bytes begins (the replacer changes nothing, so it stays so until the read's end).
class WatchedMemory final : public Memory {
 public:
  explicit WatchedMemory(const std::uint8_t* image) : image_(image) {}

  // Before each read of typed bytes: the engine block that the vector names, and the definition
  // segment when that block has the signature.
  void look() {
    engine_ = word_at(image_, kVectorSegmentAt);
    const std::uint32_t block = linear(engine_, 0);
    has_engine_ = word_at(image_, block + engine_field::engine_signature) == kSignatureLow &&
                  word_at(image_, block + engine_field::engine_signature + 2) == kSignatureHigh;
    area_ = word_at(image_, block + engine_field::defs_segment);
  }

  NOT_TRACED std::uint8_t read_byte(Segment segment, Offset offset) const override {
    if (offset == 0 && segment == previous_segment_ && previous_offset_ == 0xFFFF)
      breach("a word read at %04X:FFFFh wraps to the segment's start", segment);
    if (!may_read(segment, offset))
      breach("a read at %04X:%04Xh, outside the vector, the engine block and the definitions",
             segment, offset);
    previous_segment_ = segment;
    previous_offset_ = offset;
    return image_[linear(segment, offset)];
  }
  void write_byte(Segment segment, Offset offset, std::uint8_t) override {
    breach("the replacer writes at %04X:%04Xh", segment, offset);
  }

 private:
  NOT_TRACED bool may_read(Segment segment, Offset offset) const {
    return (has_engine_ && segment == area_) || (segment == engine_ && offset <= 0x1A) ||
           (segment == 0 && offset >= kVectorOffsetAt && offset < kVectorOffsetAt + 4);
  }

  const std::uint8_t* image_;
  Segment engine_ = 0;
  bool has_engine_ = false;
  Segment area_ = 0;
  mutable Segment previous_segment_ = 0;
  mutable std::uint32_t previous_offset_ = 0x10000;  // no read yet
};

// Where the definition that the engine would send for `key` now begins, read from the image's
// bytes: the definition segment and the offset in it.
struct Found {
  Segment area;
  std::uint32_t start;
};
std::optional<Found> definition_now(const std::uint8_t* image, KeyWord key) {
  const std::uint32_t block = linear(word_at(image, kVectorSegmentAt), 0);
  if (word_at(image, block + 3) != kSignatureLow || word_at(image, block + 5) != kSignatureHigh)
    return {};
  if (image[block + 0x11] == 0xFF) return {};  // engine_status: off
  const Segment area = word_at(image, block + 7);
  const std::uint32_t character = key & 0xFF, scan = key >> 8;
  if (character == 0 && scan > 0x84) return {};
  const std::uint32_t slot = character != 0 ? 2 * character : 0x200 + 2 * scan;
  const std::uint32_t start = word_at(image, linear(area, slot));
  if (start == 0) return {};
  if (start <= 0xFFFE && word_at(image, linear(area, start)) == 0xFFFF) return {};
  return Found{area, start};
}

// Its words up to the definition end or the last whole word of the segment, at FFFEh.
NOT_TRACED void send_definition(const std::uint8_t* image, Found found,
                                const TerminalKeys* terminal, std::string& out) {
  for (std::uint32_t at = found.start; at <= 0xFFFE; at += 2) {
    const KeyWord word = word_at(image, linear(found.area, at));
    if (word == 0xFFFF) return;
    encode_key(word, terminal, out);
  }
}

// What earlier, larger areas left past the area end: runs of old key words, each with its
// definition end, so that a slot pointing there finds a definition of some words, as on a
// machine in use. (Without an end, a damaged slot would mostly run over zeros to the
// segment's end.)
void lay_old_definitions(MappedMemory& memory, std::uint32_t seed) {
  Random random(~seed);
  const EngineBlock block(memory, kEngineSegment);
  std::uint8_t* area = memory.bytes(kDefsSegment, 0);
  for (std::uint32_t at = block.area_end() + random.below(64); at <= kLastWordOffset;
       at += 2 + 2 * random.below(48)) {
    area[at] = 0xFF;
    area[at + 1] = 0xFF;
  }
}

struct Damage {
  std::uint8_t kind;
  std::uint8_t before_read;
  std::uint16_t a, b, c;
};

// Every damage writes below FuzzMachine::kEngineEnd, which is put back before the next input.
void damage(MappedMemory& memory, const Damage& damage) {
  const auto slot = [](std::uint16_t index) { return static_cast<Offset>(2 * (1 + index % 388)); };
  EngineBlock block(memory, kEngineSegment);
  switch (damage.kind) {
    case 0: {  // a slot pointing anywhere
      const std::uint16_t values[] = {damage.b,
                                      0xFFFF,
                                      0xFFFE,
                                      static_cast<std::uint16_t>(damage.b | 1),
                                      static_cast<std::uint16_t>(0xFF00 | (damage.b & 0xFF)),
                                      static_cast<std::uint16_t>(damage.b % kSlotTableEnd),
                                      block.data_end(),
                                      0};
      memory.write_word(kDefsSegment, slot(damage.a), values[damage.c % 8]);
      break;
    }
    case 1: {  // a definition without its end
      std::uint8_t* area = memory.bytes(kDefsSegment, 0);
      const std::uint32_t start = memory.read_word(kDefsSegment, slot(damage.a));
      if (damage.c % 2 == 0 && start != 0) {
        // The key's own definition runs on into what follows it.
        for (std::uint32_t at = start; at <= kLastWordOffset; at += 2)
          if (area[at] == 0xFF && area[at + 1] == 0xFF) {
            area[at] = area[at + 1] = 0xEE;
            break;
          }
      } else {
        // One that runs to the segment's end, from a word (or an odd byte) near it.
        const std::uint32_t near_end = 0xF000 + damage.b % 0x1000;
        memory.write_word(kDefsSegment, slot(damage.a), static_cast<std::uint16_t>(near_end));
        for (std::uint32_t at = near_end; at <= kLastWordOffset; at += 2)
          if (area[at] == 0xFF && area[at + 1] == 0xFF) area[at] = area[at + 1] = 0xEE;
      }
      break;
    }
    case 2:  // the engine's status: off, on, or another value
      block.set_byte(engine_field::engine_status, static_cast<std::uint8_t>(damage.a));
      break;
    case 3: {  // the vector names another segment
      const Segment segments[] = {damage.a, kEnginePsp, kDefsSegment,
                                  static_cast<Segment>(kEngineSegment - 8 + damage.a % 16)};
      memory.write_word(0, kVectorOffsetAt, damage.b);
      memory.write_word(0, kVectorSegmentAt, segments[damage.c % 4]);
      break;
    }
    case 4:  // the signature broken
      block.set_byte(static_cast<Offset>(engine_field::engine_signature + damage.a % 4),
                     static_cast<std::uint8_t>(
                         block.byte(static_cast<Offset>(engine_field::engine_signature +
                                                        damage.a % 4)) ^
                         ((damage.b & 0xFF) | 1)));
      break;
    case 5: {  // the block names another definition segment
      const Segment segments[] = {
          damage.a, static_cast<Segment>(kDefsSegment - 0x80 + damage.a % 0x100), kEngineSegment,
          0};
      block.set_word(engine_field::defs_segment, segments[damage.c % 4]);
      break;
    }
    case 6:  // a stray word in the area, at any offset
      memory.write_byte(kDefsSegment, damage.a, static_cast<std::uint8_t>(damage.b));
      memory.write_byte(kDefsSegment, static_cast<Offset>(damage.a + 1),
                        static_cast<std::uint8_t>(damage.b >> 8));
      break;
    default: {  // a copy of the block elsewhere, over the PSP or the area, named by the vector
      const Segment moved = static_cast<Segment>(kEnginePsp + damage.a % 0x1000);
      std::memmove(memory.bytes(moved, 0), memory.bytes(kEngineSegment, 0), 0x1B);
      memory.write_word(0, kVectorSegmentAt, moved);
      break;
    }
  }
}

// A breach naming the read and the first byte where the replacer's output differs.
[[noreturn]] void differs(std::size_t read, const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  breach("read %zu: the command gets %zu bytes, expected %zu; first difference at byte %zu "
         "(%02Xh, expected %02Xh)",
         read, got.size(), want.size(), at,
         at < got.size() ? static_cast<unsigned char>(got[at]) : 0u,
         at < want.size() ? static_cast<unsigned char>(want[at]) : 0u);
}

}  // namespace
}  // namespace farlim::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace farlim;
  using namespace farlim::fuzzing;
  FuzzMachine& machine = FuzzMachine::instance();
  std::uint8_t* image = machine.image();
  machine.reset_engine_memory();

  Input input(data, size);
  const std::uint32_t seed = input.double_word();
  const std::uint8_t settings = input.byte();
  const TerminalKeys* terminal = terminal_of(settings & 0x07);
  const std::uint32_t longest_read = 1 + (settings >> 3);
  const std::uint16_t lengths_seed = input.word();
  Random read_lengths(lengths_seed);
  const std::uint32_t answers = input.double_word();
  const std::uint8_t session = input.byte();
  const std::size_t room = (session & 0x0F) == 0 ? KeyReplacer::kNoLimit : 64u * (session & 0x0F);
  const auto no_rest_before = [session](std::size_t read) {
    return (session >> (4 + read % 4) & 1) != 0;
  };
  std::vector<Damage> damages(input.byte() & 0x07);
  for (Damage& each : damages) {
    const std::uint8_t kind = input.byte();
    each = {static_cast<std::uint8_t>(kind & 0x07), static_cast<std::uint8_t>(kind >> 3),
            input.word(), input.word(), input.word()};
  }
  const std::string_view typed = input.rest();

  lay_random_area(machine.memory(), seed);
  lay_old_definitions(machine.memory(), seed);
  WatchedMemory watched(image);
  std::uint32_t asked = 0;
  const auto answer = [answers](std::uint32_t question) {
    return (answers >> question % 32 & 1) != 0;
  };
  KeyReplacer replacer(watched, terminal, [&] { return answer(asked++); });

  // The oracle's own decoder, and what the replacer is to keep between reads.
  KeyDecoder decoder(terminal);
  std::string unread;  // bytes fed to the oracle's decoder, not yet given out
  std::uint32_t questions = 0;
  bool asked_in_read = false;  // the foreground's answer holds for the rest of the read
  bool in_foreground = false;
  bool pasting = false;
  std::string begun;  // the first bytes of a mark that ended the last read, passed as typed
  std::string as_typed;  // the read's bytes passed as typed since the last key replaced
  std::string got;
  std::string want;
  std::string bells;
  std::size_t read = 0;

  // What the oracle's decoder found, as the engine would send it.
  const auto give_out = [&] {
    while (const std::optional<DecodedInput> item = decoder.next_input()) {
      if (item->bytes > unread.size())
        breach("read %zu: the decoder gives more bytes than were fed", read);
      const std::string own = unread.substr(0, item->bytes);
      unread.erase(0, item->bytes);
      if (item->kind == DecodedInput::Kind::paste_start) pasting = true;
      if (item->kind == DecodedInput::Kind::paste_end) pasting = false;
      if (item->kind == DecodedInput::Kind::key && !pasting) {
        if (const std::optional<Found> found = definition_now(image, item->key)) {
          if (!asked_in_read) in_foreground = answer(questions++);
          asked_in_read = true;
          if (!in_foreground) {
            send_definition(image, *found, terminal, want);
            as_typed.clear();
            continue;
          }
        }
      }
      want += own;
      as_typed += own;
    }
    // Once all that came is out, a mark that the last bytes passed as typed begin.
    if (decoder.holding()) return;
    const std::string_view mark = pasting ? kPasteEnd : kPasteStart;
    for (std::size_t length = 1; length < mark.size() && length <= as_typed.size(); ++length)
      if (std::string_view(as_typed).ends_with(mark.substr(0, length)))
        begun = mark.substr(0, length);
  };
  // The replacer's output for a read or a wait: within `room` and one definition each time.
  const auto expect_same = [&](const char* when) {
    if (got != want) differs(read, got, want);
    if (asked != questions)
      breach("%s %zu: the foreground asked %u times, the oracle %u", when, read, asked,
             questions);
    if (replacer.awaiting_rest() != decoder.holding_unfinished_sequence())
      breach("%s %zu: the replacer %s for a rest", when, read,
             replacer.awaiting_rest() ? "waits" : "does not wait");
  };
  // A wait for the rest of a cut key that ends with none: its bytes pass as typed.
  const auto no_rest = [&] {
    got.clear();
    replacer.rest_not_come(got, bells);
    want.clear();
    decoder.flush_as_typed();
    give_out();
    expect_same("the wait before read");
  };

  for (std::size_t at = 0; at < typed.size(); ++read) {
    if (read > 0 && replacer.awaiting_rest() && no_rest_before(read)) no_rest();
    for (const Damage& each : damages)
      if (each.before_read == read) damage(machine.memory(), each);
    const std::string_view bytes =
        typed.substr(at, lengths_seed == 0 ? longest_read : 1 + read_lengths.below(longest_read));
    at += bytes.size();
    watched.look();
    // The read, given out as the room allows.
    got.clear();
    std::string part;
    replacer.typed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, part,
                   bells, room);
    for (;;) {
      if (room != KeyReplacer::kNoLimit && part.size() >= room + 8 * kSegmentWords)
        breach("read %zu: %zu bytes given out for a room of %zu", read, part.size(), room);
      got += part;
      if (!replacer.has_unsent()) break;
      part.clear();
      replacer.go_on(part, bells, room);
    }

    // The oracle. A mark's rest at the read's start passes as typed and completes it.
    asked_in_read = false;
    as_typed.clear();
    want.clear();
    std::string_view rest = bytes;
    if (!begun.empty()) {
      const std::string_view mark = pasting ? kPasteEnd : kPasteStart;
      std::size_t length = 0;
      while (length < rest.size() && begun.size() + length < mark.size() &&
             rest[length] == mark[begun.size() + length])
        ++length;
      want += rest.substr(0, length);
      begun += rest.substr(0, length);
      rest.remove_prefix(length);
      if (begun == mark) pasting = !pasting;
      if (begun == mark || !rest.empty()) begun.clear();
    }
    if (begun.empty()) {
      decoder.feed({reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()});
      unread += rest;
      // A CSI or SS3 sequence cut by the read waits for its rest; all else is resolved.
      if (!decoder.holding_unfinished_sequence()) decoder.flush();
      give_out();
    }
    expect_same("read");
  }
  if (replacer.awaiting_rest()) no_rest();  // the input's end
  if (!unread.empty()) breach("%zu bytes never given out", unread.size());
  return 0;
}
