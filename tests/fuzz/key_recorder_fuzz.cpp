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
//   is no definition, and never lands in place of one;
// - an oracle of the recording's steps, with a decoder and the paste marks of its own and the
//   definitions read straight from the area's bytes, run over each read before the replacer:
//   the user hears exactly its bells, data_end is where its stores leave it, and each slot that
//   it stored names exactly the words it recorded (what fitted of the words sent, typed or
//   replaced, pasted ones too), or 0 for an empty recording.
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
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_machine.h"
#include "reference.h"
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

// The session as the oracle sees it, written from the steps of a recording: its own decoder of
// the typed bytes, read by read as a session reads them, the paste marks, and the recording's
// steps over a model of the area's bounds. Run over each read before the replacer gets it, it
// says which bells the user hears and what each store leaves in the area.
class RecordingOracle {
 public:
  struct Stored {
    std::uint32_t start;  // 0: the key's definition taken away
    std::vector<KeyWord> words;
  };

  RecordingOracle(const std::uint8_t* area, const TerminalKeys* terminal)
      : area_(area), decoder_(terminal) {}

  // One read: bells and stores, with the area's bounds as the read begins.
  void read(std::string_view bytes, std::uint32_t data_end, std::uint32_t area_end,
            bool engine_on, bool locked) {
    data_end_ = data_end;
    area_end_ = area_end;
    engine_on_ = engine_on;
    locked_ = locked;
    bells_ = 0;
    stored_.clear();
    as_typed_.clear();
    if (!begun_.empty()) {
      const std::string_view mark = pasting_ ? kPasteEnd : kPasteStart;
      std::size_t length = 0;
      while (length < bytes.size() && begun_.size() + length < mark.size() &&
             bytes[length] == mark[begun_.size() + length])
        ++length;
      begun_ += bytes.substr(0, length);
      bytes.remove_prefix(length);
      if (begun_ == mark) pasting_ = !pasting_;
      if (begun_ == mark || !bytes.empty()) begun_.clear();
      if (!begun_.empty()) return;
    }
    decoder_.feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    unread_ += bytes;
    if (!decoder_.holding_unfinished_sequence()) decoder_.flush();
    while (const std::optional<DecodedInput> item = decoder_.next_input()) {
      const std::string own = unread_.substr(0, item->bytes);
      unread_.erase(0, item->bytes);
      take(*item, own);
    }
    if (decoder_.holding()) return;
    const std::string_view mark = pasting_ ? kPasteEnd : kPasteStart;
    for (std::size_t length = mark.size() - 1; length > 0; --length)
      if (std::string_view(as_typed_).ends_with(mark.substr(0, length))) {
        begun_ = mark.substr(0, length);
        break;
      }
  }

  std::size_t bells() const { return bells_; }
  std::uint32_t data_end() const { return data_end_; }
  // Each slot that a store of the read wrote, with what its last store left.
  const std::map<std::uint32_t, Stored>& stored() const { return stored_; }

 private:
  enum class Step { idle, awaiting_key, recording };

  void take(const DecodedInput& item, const std::string& own) {
    const bool mark = item.kind == DecodedInput::Kind::paste_start ||
                      item.kind == DecodedInput::Kind::paste_end;
    if (mark) pasting_ = item.kind == DecodedInput::Kind::paste_start;
    const bool key = item.kind == DecodedInput::Kind::key;
    if (mark || pasting_) {
      if (key) sent(item.key);
      as_typed_ += own;
      return;
    }
    if (!key) {
      if (own == kF12) {
        record_key();
        as_typed_.clear();
      } else {
        as_typed_ += own;
      }
      return;
    }
    if (item.key == 0x8600) {
      record_key();
    } else if (step_ == Step::awaiting_key && reference::slot_of(item.key)) {
      step_ = Step::recording;
      slot_ = *reference::slot_of(item.key);
      words_.clear();
      full_ = false;
      ++bells_;
    } else if (const std::optional<std::vector<KeyWord>> definition = definition_of(item.key)) {
      for (const KeyWord word : *definition) sent(word);
    } else {
      sent(item.key);
      as_typed_ += own;
      return;
    }
    as_typed_.clear();
  }

  // What the key types now: its last store in this read, else the area's bytes.
  std::optional<std::vector<KeyWord>> definition_of(KeyWord key) const {
    if (!engine_on_) return std::nullopt;
    const std::uint32_t slot = *reference::slot_of(key);
    if (const auto stored = stored_.find(slot); stored != stored_.end()) {
      if (stored->second.words.empty()) return std::nullopt;
      return stored->second.words;
    }
    const std::uint32_t start = reference::word_at(area_, slot);
    if (start == 0 || (start <= 0xFFFE && reference::word_at(area_, start) == reference::kEnd))
      return std::nullopt;
    return reference::definition_at(area_, start);
  }

  // The words a definition appended now may have, one free word staying after it and its end;
  // none when the bounds are not an area's.
  std::optional<std::size_t> room() const {
    if (data_end_ < 0x030A || area_end_ > 0xFFFE || area_end_ < data_end_ + 4) return std::nullopt;
    const std::uint32_t words = (area_end_ - data_end_) / 2;
    return words < 3 ? 0 : words - 3;
  }

  void sent(KeyWord word) {
    if (step_ != Step::recording || full_) return;
    if (words_.size() < room().value_or(0)) {
      words_.push_back(word);
      return;
    }
    full_ = true;
    bells_ += 3;
  }

  void record_key() {
    if (step_ == Step::idle) {
      step_ = Step::awaiting_key;
      ++bells_;
    } else if (step_ == Step::awaiting_key) {
      step_ = Step::idle;
    } else {
      step_ = Step::idle;
      store();
    }
  }

  // What fits is stored as a merge replacing duplicates stores it: appended at data_end, the
  // area keeping its end; nothing when not even the first word fits, or a farlim1 holds the lock.
  void store() {
    const std::optional<std::size_t> fits_now = room();
    const std::size_t fits = std::min(words_.size(), fits_now.value_or(0));
    const bool stores = !(full_ && words_.empty()) && !locked_ && fits_now &&
                        !(fits == 0 && !words_.empty());
    words_.resize(fits);
    if (!stores) {
      bells_ += 3;
    } else if (words_.empty()) {
      stored_[slot_] = {0, {}};
      bells_ += 2;
    } else {
      stored_[slot_] = {data_end_, words_};
      data_end_ += 2 * static_cast<std::uint32_t>(words_.size() + 1);
      bells_ += 2;
    }
    words_.clear();
  }

  const std::uint8_t* area_;
  KeyDecoder decoder_;
  std::string unread_;
  bool pasting_ = false;
  std::string begun_;     // the first bytes of a mark that ended the last read, passed as typed
  std::string as_typed_;  // the read's bytes passed as typed since the last key taken
  Step step_ = Step::idle;
  std::uint32_t slot_ = 0;
  std::vector<KeyWord> words_;
  bool full_ = false;
  std::uint32_t data_end_ = 0, area_end_ = 0;
  bool engine_on_ = true;
  bool locked_ = false;
  std::size_t bells_ = 0;
  std::map<std::uint32_t, Stored> stored_;
};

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
  const std::uint8_t* area = machine.image() + linear(kDefsSegment, 0);
  RecordingOracle oracle(area, terminal);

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
    oracle.read(bytes, block.data_end(), block.area_end(),
                block.byte(engine_field::engine_status) != kEngineOff, watched.locked);
    to_command.clear();
    to_user.clear();
    replacer.typed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                   to_command, to_user);

    if (to_user.find_first_not_of('\a') != std::string::npos)
      breach("read %zu: the user's terminal gets more than bells", read);
    if (to_user.size() != oracle.bells())
      breach("read %zu: the user hears %zu bells, the oracle %zu", read, to_user.size(),
             oracle.bells());
    if (block.data_end() != oracle.data_end())
      breach("read %zu: data_end %04Xh, the oracle's %04Xh", read, block.data_end(),
             oracle.data_end());
    for (const auto& [slot, stored] : oracle.stored()) {
      const std::uint32_t start = reference::word_at(area, slot);
      if (start != stored.start ||
          (start != 0 && reference::definition_at(area, start) != stored.words))
        breach("read %zu: slot %03Xh names %04Xh, the oracle's store %04Xh of %zu words", read,
               slot, start, stored.start, stored.words.size());
    }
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
