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
// - the output of a taken press holds no MSC_SCAN and only key records and SYN_REPORTs at the
//   trigger's time;
// - at the end every key the output pressed has been released.
//
// Input: four bytes of area seed; a count byte (bits 0-2: how many damages follow); the damages,
// seven bytes each (a byte: bits 0-2 the kind, bits 3-7 the record before which it is done, in
// fours; three argument words); then the records, two bytes each: the first's bits 0-1 the key
// value (0 release, 1 press, 2 repeat, 3 another record, which the second byte chooses), bit 2
// a farlim1 runs, bit 3 an MSC_SCAN before it, bit 4 no SYN_REPORT after it; the second byte
// the key, as key_of reads it.
#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_machine.h"
#include "platform/input_events/input_record.h"
#include "platform/pc/pc_keyboard.h"
#include "resident/evdev_filter.h"
#include "resident/key_recorder.h"
#include "resident/key_translator.h"

namespace farlim::fuzzing {
namespace {

using placement::kDefsSegment;
using placement::kEnginePsp;
using placement::kEngineSegment;

constexpr std::uint32_t kVectorSegmentAt = 0x5A;  // linear: interrupt 16h's segment half
constexpr std::uint32_t kVectorOffsetAt = 0x58;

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

 private:
  std::uint8_t* image_;
  Segment engine_ = 0;
  bool has_engine_ = false;
  Segment area_ = 0;
  Written written_;
};

// Whether the engine would replace `key` now, read from the image's bytes.
NOT_TRACED bool defined_now(const std::uint8_t* image, KeyWord key) {
  const std::uint32_t block = linear(word_at(image, kVectorSegmentAt), 0);
  if (word_at(image, block + 3) != kSignatureLow || word_at(image, block + 5) != kSignatureHigh)
    return false;
  if (image[block + 0x11] == 0xFF) return false;
  const Segment area = word_at(image, block + 7);
  const std::uint32_t character = key & 0xFF, scan = key >> 8;
  if (character == 0 && scan > 0x84) return false;
  const std::uint32_t slot = character != 0 ? 2 * character : 0x200 + 2 * scan;
  const std::uint32_t start = word_at(image, linear(area, slot));
  if (start == 0) return false;
  return start > 0xFFFE || word_at(image, linear(area, start)) != 0xFFFF;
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

class Collected final : public RecordSink {
 public:
  void put(const InputRecord& record) override { records.push_back(record); }
  std::vector<InputRecord> records;
};

// The records of one step of the script.
std::vector<InputRecord> records_of_step(std::uint8_t how, std::uint8_t key, std::int64_t time) {
  const auto at = [time](std::uint16_t type, std::uint16_t code, std::int32_t value) {
    return InputRecord{time, 0, type, code, value};
  };
  std::vector<InputRecord> records;
  const std::uint8_t value = how & 3;
  if (value == 3) {
    const InputRecord others[] = {at(evdev::kSynchronize, evdev::kReport, 0),
                                  at(evdev::kMiscellaneous, evdev::kScanCode, key),
                                  at(2, 0, 1),  // EV_REL
                                  at(evdev::kKey, key_of(key), 7),
                                  at(evdev::kSynchronize, 3, 0)};  // SYN_DROPPED
    records.push_back(others[key % 5]);
    return records;
  }
  if (how & 8) records.push_back(at(evdev::kMiscellaneous, evdev::kScanCode, 0x70000 + key));
  records.push_back(at(evdev::kKey, key_of(key), value));
  if (!(how & 16)) records.push_back(at(evdev::kSynchronize, evdev::kReport, 0));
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

  WatchedMemory watched(image);
  bool farlim1 = false;
  KeyRecorder recorder(watched, RecordKey::f12(), [&farlim1](const std::function<void()>& store) {
    if (farlim1) return false;
    store();
    return true;
  });
  KeyTranslator translator(watched, [&farlim1] { return farlim1; }, &recorder);
  Collected out;
  EvdevFilter filter(translator, out);

  // The oracle's own view of the stream: shift keys, locks, Windows keys, and each key whose
  // press passed plainly (its repeats and release then pass too).
  ShiftTracker shifts;
  bool meta = false, left_meta = false, right_meta = false;
  std::bitset<0x300> plain;
  plain.set();  // every key up, never pressed: its repeats and releases pass
  std::optional<InputRecord> waiting_scan;
  const std::string_view script = input.rest();
  for (std::size_t step = 0; 2 * step + 1 < script.size(); ++step) {
    for (const Damage& each : damages)
      if (each.before_record == step / 4 && step % 4 == 0) damage(machine.memory(), each);
    const auto how = static_cast<std::uint8_t>(script[2 * step]);
    const auto key = static_cast<std::uint8_t>(script[2 * step + 1]);
    farlim1 = (how & 4) != 0;
    for (const InputRecord& record : records_of_step(how, key, static_cast<std::int64_t>(step))) {
      watched.look();
      const bool awaiting = translator.recording_awaits_key();
      const std::size_t before = out.records.size();
      filter.feed(record);
      const std::vector<InputRecord> delta(out.records.begin() + static_cast<long>(before),
                                           out.records.end());
      if (record.type == evdev::kMiscellaneous && record.code == evdev::kScanCode) {
        if (!delta.empty() && !(waiting_scan && delta.size() == 1 && delta[0] == *waiting_scan))
          breach("step %zu: an MSC_SCAN let out more than the one waiting", step);
        waiting_scan = record;
        continue;
      }
      std::vector<InputRecord> as_came;
      if (waiting_scan) as_came.push_back(*waiting_scan);
      as_came.push_back(record);
      const bool is_key = record.type == evdev::kKey && record.code < 0x300 && record.value >= 0 &&
                          record.value <= 2;
      bool passes_plainly = !is_key;
      if (is_key) {
        const auto action = static_cast<KeyEvent::Action>(record.value == 1   ? 0
                                                          : record.value == 2 ? 1
                                                                              : 2);
        shifts.follow(record.code, action);
        if (record.code == key_code::left_meta) left_meta = action != KeyEvent::Action::release;
        if (record.code == key_code::right_meta) right_meta = action != KeyEvent::Action::release;
        meta = left_meta || right_meta;
        if (record.value == 1) {
          const std::optional<KeyWord> word = bios_key_word(record.code, shifts.state());
          plain[record.code] =
              meta || !word ||
              (!RecordKey::f12().is_key(*word) && !(awaiting && slot_of_key(*word)) &&
               (farlim1 || !defined_now(image, *word)));
          passes_plainly = plain[record.code];
        } else {
          passes_plainly = plain[record.code];
          if (record.value == 0) plain[record.code] = true;  // up again, as never pressed
        }
      }
      if (passes_plainly && delta != as_came)
        breach("step %zu: a record that the rule passes did not pass as it came (%zu records "
               "out, %zu expected)",
               step, delta.size(), as_came.size());
      if (is_key && record.value == 1 && !passes_plainly)
        for (const InputRecord& each : delta)
          if (each.type == evdev::kMiscellaneous ||
              (each.type != evdev::kKey && each.type != evdev::kSynchronize) ||
              each.seconds != record.seconds)
            breach("step %zu: a taken press let out a record of type %u at another time", step,
                   each.type);
      waiting_scan.reset();
    }
  }
  filter.finish();
  std::bitset<0x300> down;
  for (const InputRecord& record : out.records)
    if (record.type == evdev::kKey && record.code < 0x300 && record.value <= 1)
      down[record.code] = record.value == 1;
  if (down.any()) breach("a key is still down in the output at the end");
  for (KeyCode key = 0; key < 0x300; ++key)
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
