// libFuzzer options: -max_len=512
//
// The key translator behind the input event filter, on random event scripts over a random
// definition area that the input damages between events (slots pointing anywhere, definitions
// that run to the segment's end, the engine off or at another status, the vector or the
// definition segment moved, the signature broken), with the recorder (F12) storing into it and a
// farlim1 running now and then. After every record:
// - the translator and its recorder read only the vector of interrupt 16h, the engine block
//   (offsets 00h-1Ah of the segment the vector names) and the definition segment that the block
//   names, and write only the last two;
// - a key press that the rule does not replace (no definition for its word read straight from
//   the image's bytes, a farlim1 running, a Windows key held; not the record key, nor the key to
//   define), its repeats and its release pass exactly as they came, after the MSC_SCAN that
//   waited before it; so do repeats and releases of keys never pressed;
// - a press that the rule replaces (and each repeat of it that it still replaces) types its
//   definition, read straight from the image's bytes up to its end or the segment's: the output,
//   read back as a PC reads key presses (the shift keys that the output holds at each press, the
//   locks as the input set them), gives each word in order, as itself where a key gives it with
//   one shift key at most, as its character alone for a character word that no key gives (a
//   printable one on its US key), and not at all otherwise; it holds only key records and
//   SYN_REPORTs at the trigger's time;
// - a press that the recorder takes, a repeat of a taken key that is no longer replaced, and the
//   release of a taken key let out nothing;
// - at the end every key the output pressed has been released.
// A script ends once its presses have typed 65,536 words: a definition that runs to a segment's
// end is typed whole once, not again and again.
//
// Input: four bytes of area seed; a count byte (bits 0-2: how many damages follow); the damages,
// seven bytes each (a byte: bits 0-2 the kind, bits 3-7 the record before which it is done, in
// fours; three argument words); then the records, two bytes each: the first's bits 0-1 the key
// value (0 release, 1 press, 2 repeat, 3 another record, which the second byte chooses), bit 2
// a farlim1 runs, bit 3 an MSC_SCAN before it, bit 4 no SYN_REPORT after it; the second byte
// the key, as key_of reads it.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_machine.h"
#include "reference.h"
#include "platform/input_events/input_record.h"
#include "platform/pc/pc_keyboard.h"
#include "resident/evdev_filter.h"
#include "resident/evdev_keyboard.h"
#include "resident/key_recorder.h"
#include "resident/key_translator.h"

namespace farlim::fuzzing {
namespace {

using placement::kDefsSegment;
using placement::kEnginePsp;
using placement::kEngineSegment;

constexpr std::uint32_t kVectorSegmentAt = 0x5A;  // linear: interrupt 16h's segment half
constexpr std::uint32_t kVectorOffsetAt = 0x58;
constexpr std::uint16_t kLargestFreeArea = 512;
// The words that an input's presses may type before its script is cut short: two segments'.
constexpr std::size_t kMostWordsTyped = 0x10000;

#define NOT_TRACED __attribute__((no_sanitize("coverage")))

NOT_TRACED std::uint16_t word_at(const std::uint8_t* image, std::uint32_t at) {
  return static_cast<std::uint16_t>(image[at] | image[at + 1] << 8);
}

// The keys a script presses: those of the table, the shift and lock keys, the Windows keys, and
// from 200 on key numbers spread over the input subsystem's range and past it.
KeyCode key_of(std::uint8_t choice) {
  static const std::vector<KeyCode> keys = [] {
    std::vector<KeyCode> all;
    for (const auto& row : pc_keyboard_detail::kRows) all.push_back(row.key);
    for (const KeyCode key :
         {key_code::left_shift, key_code::right_shift, key_code::left_ctrl, key_code::right_ctrl,
          key_code::left_alt, key_code::right_alt, key_code::caps_lock, key_code::num_lock,
          key_code::scroll_lock, key_code::left_meta, key_code::right_meta})
      all.push_back(key);
    return all;
  }();
  if (choice >= 200) return static_cast<KeyCode>((choice - 200) * 16);
  return keys[choice % keys.size()];
}

// The machine as the translator sees it: what it may read and write follows from the image as
// it is before each record (the recorder writes only words that leave the vector, the block's
// segments and the signature as they were).
class WatchedMemory final : public Memory {
 public:
  explicit WatchedMemory(std::uint8_t* image) : image_(image) {}

  void look() {
    engine_ = word_at(image_, kVectorSegmentAt);
    const std::uint32_t block = linear(engine_, 0);
    has_engine_ = word_at(image_, block + engine_field::engine_signature) == kSignatureLow &&
                  word_at(image_, block + engine_field::engine_signature + 2) == kSignatureHigh;
    area_ = word_at(image_, block + engine_field::defs_segment);
  }
  Written written() const { return written_; }
  void forget_writes() { written_ = Written{}; }

  NOT_TRACED std::uint8_t read_byte(Segment segment, Offset offset) const override {
    const bool in_area = has_engine_ && segment == area_;
    const bool in_block = segment == engine_ && offset <= 0x1A;
    const bool in_vector =
        segment == 0 && offset >= kVectorOffsetAt && offset < kVectorOffsetAt + 4;
    if (!in_area && !in_block && !in_vector)
      breach("a read at %04X:%04Xh, outside the vector, the engine block and the definitions",
             segment, offset);
    return image_[linear(segment, offset)];
  }
  NOT_TRACED void write_byte(Segment segment, Offset offset, std::uint8_t value) override {
    if (!(has_engine_ && segment == area_) && !(segment == engine_ && offset <= 0x1A))
      breach("a write at %04X:%04Xh, outside the engine block and the definitions", segment,
             offset);
    written_.add(linear(segment, offset));
    image_[linear(segment, offset)] = value;
  }
  // A word in one call, as two bytes of the segment (the second at offset 0 after FFFFh).
  NOT_TRACED std::uint16_t read_word(Segment segment, Offset offset) const override {
    return static_cast<std::uint16_t>(read_byte(segment, offset) |
                                      read_byte(segment, static_cast<Offset>(offset + 1)) << 8);
  }
  NOT_TRACED void write_word(Segment segment, Offset offset, std::uint16_t value) override {
    write_byte(segment, offset, static_cast<std::uint8_t>(value & 0xFF));
    write_byte(segment, static_cast<Offset>(offset + 1), static_cast<std::uint8_t>(value >> 8));
  }

 private:
  std::uint8_t* image_;
  Segment engine_ = 0;
  bool has_engine_ = false;
  Segment area_ = 0;
  Written written_;
};

// Where the definition that the engine would type for `key` now begins, read from the image's
// bytes: none when it would not replace the key.
struct Found {
  Segment area;
  std::uint32_t start;
};
NOT_TRACED std::optional<Found> definition_now(const std::uint8_t* image, KeyWord key) {
  const std::uint32_t block = linear(word_at(image, kVectorSegmentAt), 0);
  if (word_at(image, block + 3) != kSignatureLow || word_at(image, block + 5) != kSignatureHigh)
    return std::nullopt;
  if (image[block + 0x11] == 0xFF) return std::nullopt;
  const Segment area = word_at(image, block + 7);
  const std::optional<std::uint32_t> slot = reference::slot_of(key);
  if (!slot) return std::nullopt;
  const std::uint32_t start = word_at(image, linear(area, *slot));
  if (start == 0) return std::nullopt;
  if (start <= 0xFFFE && word_at(image, linear(area, start)) == 0xFFFF) return std::nullopt;
  return Found{area, start};
}

struct Damage {
  std::uint8_t kind;
  std::uint8_t before_record;
  std::uint16_t a, b, c;
};

// Every damage writes below FuzzMachine::kEngineEnd, which is put back before the next input.
void damage(MappedMemory& memory, const Damage& damage) {
  const auto slot = [](std::uint16_t index) { return static_cast<Offset>(2 * (1 + index % 388)); };
  EngineBlock block(memory, kEngineSegment);
  switch (damage.kind) {
    case 0:  // a slot pointing anywhere
      memory.write_word(kDefsSegment, slot(damage.a),
                        damage.c % 3 == 0 ? 0xFFFF : damage.c % 3 == 1 ? 0xFFFE : damage.b);
      break;
    case 1: {  // a definition that runs to the segment's end
      const std::uint32_t near_end = 0xF000 + damage.b % 0x1000;
      memory.write_word(kDefsSegment, slot(damage.a), static_cast<std::uint16_t>(near_end));
      std::uint8_t* area = memory.bytes(kDefsSegment, 0);
      for (std::uint32_t at = near_end; at <= kLastWordOffset; at += 2)
        if (area[at] == 0xFF && area[at + 1] == 0xFF) area[at] = area[at + 1] = 0xEE;
      break;
    }
    case 2:  // the engine's status
      block.set_byte(engine_field::engine_status, static_cast<std::uint8_t>(damage.a));
      break;
    case 3: {  // the vector names another segment
      const Segment segments[] = {damage.a, kEnginePsp, kDefsSegment,
                                  static_cast<Segment>(kEngineSegment - 8 + damage.a % 16)};
      memory.write_word(0, kVectorSegmentAt, segments[damage.c % 4]);
      break;
    }
    case 4:  // the signature broken
      block.set_byte(static_cast<Offset>(engine_field::engine_signature + damage.a % 4),
                     static_cast<std::uint8_t>(damage.b));
      break;
    case 5: {  // the block names another definition segment, still below the engine's end
      const Segment segments[] = {static_cast<Segment>(kDefsSegment - 0x80 + damage.a % 0x100),
                                  kEngineSegment, kEnginePsp};
      block.set_word(engine_field::defs_segment, segments[damage.c % 3]);
      break;
    }
    case 6:  // the area's bounds out of place
      block.set_word(damage.c % 2 ? engine_field::data_end : engine_field::area_end, damage.a);
      break;
    default:  // a stray word anywhere in the area
      memory.write_word(kDefsSegment, damage.a & 0xFFFE, damage.b);
      break;
  }
}

// The filter's output of one record, and the keys down in the whole output so far.
class Collected final : public RecordSink {
 public:
  NOT_TRACED void put(const InputRecord& record) override {
    records.push_back(record);
    if (record.type == evdev::kKey && record.code < down.size() && record.value <= 1)
      down[record.code] = record.value == 1;
  }
  std::vector<InputRecord> records;
  std::bitset<kKeyCodeCount> down;
};

// The words that a key gives with one shift key at most, for each state of the locks: those
// that typing gives as they are. Read forwards from the table of key presses, once.
struct Typeable {
  std::bitset<0x10000> words[4];
};
const Typeable& typeable() {
  static const Typeable table = [] {
    Typeable built;
    for (unsigned locks = 0; locks < 4; ++locks)
      for (KeyCode key = 0; key < kKeyCodeCount; ++key)
        for (const ShiftState held : {ShiftState{}, ShiftState{.shift = true},
                                      ShiftState{.ctrl = true}, ShiftState{.alt = true}}) {
          ShiftState state = held;
          state.caps_lock = (locks & 1) != 0;
          state.num_lock = (locks & 2) != 0;
          if (const std::optional<KeyWord> word = bios_key_word(key, state))
            built.words[locks].set(*word);
        }
    return built;
  }();
  return table;
}

bool is_modifier(KeyCode key) {
  for (const KeyCode each : ShiftTracker::kShiftKeys)
    if (each == key) return true;
  return false;
}

// The typing of a definition checked against its words, read straight from the image's bytes:
// each word that a key gives with one shift key at most is typed as itself; a character word
// that no key gives, as its character alone (a printable one on its US key); any other word not
// at all. Returns how many words the definition has. The output is read back as a PC reads key presses, with the shift keys that the output
// holds at each press and the locks as the input set them.
NOT_TRACED std::size_t check_typed(std::size_t step, const std::uint8_t* image, Found definition,
                            const std::vector<InputRecord>& delta,
                            std::bitset<kKeyCodeCount> down, ShiftState locks) {
  const std::bitset<0x10000>& exact =
      typeable().words[(locks.caps_lock ? 1 : 0) | (locks.num_lock ? 2 : 0)];
  const std::uint8_t* area = image + linear(definition.area, 0);
  std::uint32_t at = definition.start;
  std::size_t index = 0;
  // The next word that typing must give, and what of it must match: all of it, or its
  // character alone; none when the definition has no more.
  const auto next_expected = [&]() -> std::optional<std::pair<KeyWord, bool>> {
    for (; at <= 0xFFFE; at += 2) {
      const KeyWord word = reference::word_at(area, at);
      if (word == reference::kEnd) break;
      ++index;
      if (exact[word]) { at += 2; return std::pair{word, true}; }
      const std::uint8_t character = word & 0xFF;
      if (character >= 0x20 && character <= 0x7E) {
        at += 2;
        return std::pair{*reference::us_word(character), true};
      }
      if (character >= 0x01 && character <= 0x1F) { at += 2; return std::pair{word, false}; }
    }
    at = 0x10000;
    return std::nullopt;
  };
  for (const InputRecord& record : delta) {
    if (record.type != evdev::kKey || record.code >= kKeyCodeCount) continue;
    const KeyCode key = record.code;
    if (record.value == evdev::kPressed && !is_modifier(key)) {
      const ShiftState state{down[key_code::left_shift] || down[key_code::right_shift],
                             down[key_code::left_ctrl] || down[key_code::right_ctrl],
                             down[key_code::left_alt] || down[key_code::right_alt],
                             locks.caps_lock, locks.num_lock};
      const std::optional<KeyWord> typed = bios_key_word(key, state);
      const std::optional<std::pair<KeyWord, bool>> wanted = next_expected();
      if (!wanted)
        breach("step %zu: typed key %u past the definition's %zu words", step, key, index);
      if (!typed || (wanted->second ? *typed != wanted->first
                                    : (*typed & 0xFF) != (wanted->first & 0xFF)))
        breach("step %zu: word %zu of the definition, %04Xh, typed as %04Xh", step, index,
               wanted->first, typed ? *typed : 0u);
    }
    down[key] = record.value == evdev::kPressed;
  }
  if (const std::optional<std::pair<KeyWord, bool>> left = next_expected())
    breach("step %zu: word %zu of the definition, %04Xh, not typed", step, index, left->first);
  return index;
}

// Up to three records, in order: a step of the script, or a record as it is to come out.
struct Records {
  InputRecord records[3];
  std::size_t count = 0;
  void add(const InputRecord& record) { records[count++] = record; }
  const InputRecord* begin() const { return records; }
  const InputRecord* end() const { return records + count; }
  NOT_TRACED bool is(const std::vector<InputRecord>& delta) const {
    return delta.size() == count && std::equal(begin(), end(), delta.begin());
  }
};

// The records of one step of the script.
Records records_of_step(std::uint8_t how, std::uint8_t key, std::int64_t time) {
  const auto at = [time](std::uint16_t type, std::uint16_t code, std::int32_t value) {
    return InputRecord{time, 0, type, code, value};
  };
  Records records;
  const std::uint8_t value = how & 3;
  if (value == 3) {
    const InputRecord others[] = {at(evdev::kSynchronize, evdev::kReport, 0),
                                  at(evdev::kMiscellaneous, evdev::kScanCode, key),
                                  at(2, 0, 1),  // EV_REL
                                  at(evdev::kKey, key_of(key), 7),
                                  at(evdev::kSynchronize, 3, 0)};  // SYN_DROPPED
    records.add(others[key % 5]);
    return records;
  }
  if (how & 8) records.add(at(evdev::kMiscellaneous, evdev::kScanCode, 0x70000 + key));
  records.add(at(evdev::kKey, key_of(key), value));
  if (!(how & 16)) records.add(at(evdev::kSynchronize, evdev::kReport, 0));
  return records;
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
  std::vector<Damage> damages(input.byte() & 0x07);
  for (Damage& each : damages) {
    const std::uint8_t kind = input.byte();
    each = {static_cast<std::uint8_t>(kind & 0x07), static_cast<std::uint8_t>(kind >> 3),
            input.word(), input.word(), input.word()};
  }
  lay_random_area(machine.memory(), seed);
  // Every store of a recording lays the free area again: kept to some hundred words, it costs
  // little.
  EngineBlock block(machine.memory(), kEngineSegment);
  if (block.free_words() > kLargestFreeArea) {
    block.set_word(engine_field::free_words,
                   static_cast<std::uint16_t>(1 + block.free_words() % kLargestFreeArea));
    lay_free_area(machine.memory(), block);
  }

  WatchedMemory watched(image);
  bool farlim1 = false;
  KeyRecorder recorder(watched, RecordKey::f12(), [&farlim1](const std::function<void()>& store) {
    if (farlim1) return false;
    store();
    return true;
  });
  KeyTranslator translator(watched, [&farlim1] { return farlim1; }, &recorder);
  // Kept from input to input, so that the records of a long definition find their room made.
  static Collected out;
  out.down.reset();
  UsKeyboard keyboard;
  EvdevFilter filter(translator, out, keyboard);

  // The oracle's own view of the stream: shift keys, locks, Windows keys, and what became of
  // each key's press (its repeats and release follow it).
  enum class Held : std::uint8_t { up, passed, replaced, recorded };
  std::array<Held, kKeyCodeCount> held{};
  ShiftTracker shifts;
  bool left_meta = false, right_meta = false;
  std::optional<InputRecord> waiting_scan;
  const std::string_view script = input.rest();
  // A definition that runs over a whole segment is typed in full once; pressed again and again,
  // it would only cost time: the script ends once that many words were typed.
  std::size_t words_typed = 0;
  for (std::size_t step = 0; 2 * step + 1 < script.size() && words_typed < kMostWordsTyped;
       ++step) {
    for (const Damage& each : damages)
      if (each.before_record == step / 4 && step % 4 == 0) damage(machine.memory(), each);
    const auto how = static_cast<std::uint8_t>(script[2 * step]);
    const auto key = static_cast<std::uint8_t>(script[2 * step + 1]);
    farlim1 = (how & 4) != 0;
    for (const InputRecord& record : records_of_step(how, key, static_cast<std::int64_t>(step))) {
      watched.look();
      const bool awaiting = translator.recording_awaits_key();
      const std::bitset<kKeyCodeCount> down_before = out.down;
      out.records.clear();
      filter.feed(record);
      const std::vector<InputRecord>& delta = out.records;
      if (record.type == evdev::kMiscellaneous && record.code == evdev::kScanCode) {
        if (!delta.empty() && !(waiting_scan && delta.size() == 1 && delta[0] == *waiting_scan))
          breach("step %zu: an MSC_SCAN let out more than the one waiting", step);
        waiting_scan = record;
        continue;
      }
      Records as_came;
      if (waiting_scan) as_came.add(*waiting_scan);
      as_came.add(record);
      waiting_scan.reset();
      const bool is_key = record.type == evdev::kKey && record.code < kKeyCodeCount &&
                          record.value >= 0 && record.value <= 2;
      if (!is_key) {
        if (!as_came.is(delta)) breach("step %zu: a record that is no key did not pass", step);
        continue;
      }
      const auto action = static_cast<KeyEvent::Action>(record.value == 1   ? 0
                                                        : record.value == 2 ? 1
                                                                            : 2);
      shifts.follow(record.code, action);
      if (record.code == key_code::left_meta) left_meta = action != KeyEvent::Action::release;
      if (record.code == key_code::right_meta) right_meta = action != KeyEvent::Action::release;
      const ShiftState state = shifts.state();
      const std::optional<KeyWord> word = bios_key_word(record.code, state);
      Held& was = held[record.code];
      // What the rule makes of the event: it passes, it is swallowed, or this definition is
      // typed in its place.
      Held now = Held::passed;
      std::optional<Found> typed;
      if (record.value == 1) {
        if (!left_meta && !right_meta && word) {
          if (RecordKey::f12().is_key(*word) || (awaiting && reference::slot_of(*word)))
            now = Held::recorded;
          else if (!farlim1 && (typed = definition_now(image, *word)))
            now = Held::replaced;
        }
        was = now;
      } else if (record.value == 2) {
        now = was == Held::up ? Held::passed : was;
        if (now == Held::replaced && (!word || farlim1 || !(typed = definition_now(image, *word))))
          now = Held::recorded;  // swallowed: its press never went out
      } else {
        now = was == Held::up ? Held::passed : was;
        was = Held::up;
      }
      if (now == Held::passed) {
        if (!as_came.is(delta))
          breach("step %zu: a record that the rule passes did not pass as it came (%zu records "
                 "out, %zu expected)",
                 step, delta.size(), as_came.count);
        continue;
      }
      if (now == Held::recorded || record.value == 0) {
        if (!delta.empty()) breach("step %zu: a key that is taken let out %zu records", step,
                                   delta.size());
        continue;
      }
      for (const InputRecord& each : delta)
        if ((each.type != evdev::kKey && each.type != evdev::kSynchronize) ||
            each.seconds != record.seconds)
          breach("step %zu: a typed definition let out a record of type %u at another time", step,
                 each.type);
      words_typed += check_typed(step, image, *typed, delta, down_before, state);
    }
  }
  out.records.clear();
  filter.finish();
  if (out.down.any()) breach("a key is still down in the output at the end");
  for (KeyCode key = 0; key < kKeyCodeCount; ++key)
    if (filter.down(key)) breach("the filter holds key %u down after its end", key);

  // The recorder may have written into the area: what it wrote above the engine's end, which
  // the next reset does not put back, goes back now.
  const Written written = watched.written();
  if (!written.empty() && written.end > FuzzMachine::kEngineEnd) {
    const std::uint32_t first = std::max(written.first, FuzzMachine::kEngineEnd);
    std::memcpy(image + first, machine.fresh() + first, written.end - first);
  }
  return 0;
}
