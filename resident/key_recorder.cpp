#include "resident/key_recorder.h"

#include <algorithm>
#include <utility>

#include "engine/definition_area.h"
#include "engine/engine_block.h"

namespace farlim {
namespace {

// Words in a 64 KB segment: the most a recording could ever need when no engine is there to say.
constexpr std::size_t kSegmentWords = 0x8000;

}  // namespace

bool RecordKey::is_sequence(std::span<const std::uint8_t> bytes) const {
  return !sequence_.empty() &&
         std::equal(bytes.begin(), bytes.end(), sequence_.begin(), sequence_.end(),
                    [](std::uint8_t byte, char c) { return byte == static_cast<std::uint8_t>(c); });
}

bool RecordKey::has_slot() const { return sequence_.empty() && slot_of_key(key_).has_value(); }

KeyRecorder::KeyRecorder(Memory& memory, RecordKey record_key, StoreLock lock)
    : memory_(memory), record_key_(std::move(record_key)), lock_(std::move(lock)) {}

bool KeyRecorder::take_key(KeyWord word, std::string& to_user) {
  if (record_key_.is_key(word)) {
    record_key_pressed(to_user);
    return true;
  }
  return key_to_define(word, to_user);
}

bool KeyRecorder::take_keyless(std::span<const std::uint8_t> bytes, std::string& to_user) {
  if (!record_key_.is_sequence(bytes)) return false;
  record_key_pressed(to_user);
  return true;
}

void KeyRecorder::record_key_pressed(std::string& to_user) {
  if (step_ == Step::idle) {
    step_ = Step::awaiting_key;
    to_user += kStepBell;
  } else if (step_ == Step::awaiting_key) {
    step_ = Step::idle;  // cancelled: nothing to hear, nothing changed
  } else {
    store(to_user);
  }
}

// The key to define, when the record key has just been pressed and the key has a slot.
bool KeyRecorder::key_to_define(KeyWord key, std::string& to_user) {
  if (step_ != Step::awaiting_key || !slot_of_key(key)) return false;
  step_ = Step::recording;
  key_ = key;
  words_.clear();
  full_ = false;
  to_user += kStepBell;
  return true;
}

void KeyRecorder::sent(KeyWord word, std::string& to_user) {
  if (step_ != Step::recording || full_) return;
  if (words_.size() < room()) {
    words_.push_back(word);
    return;
  }
  full_ = true;
  to_user += kRefusedBells;
}

// The words a definition may have now, as the area the engine names says; without an engine,
// the store will say.
std::size_t KeyRecorder::room() const {
  const std::optional<Segment> engine = find_engine(memory_);
  if (!engine) return kSegmentWords;
  return appendable_words(EngineBlock(memory_, *engine)).value_or(0);
}

void KeyRecorder::store(std::string& to_user) {
  step_ = Step::idle;
  // Keys were typed and not one of them fitted: the key keeps the definition it has. Only a
  // recording left empty on purpose takes it away.
  const bool nothing_fitted = full_ && words_.empty();
  bool stored = false;
  const bool unlocked = !nothing_fitted && lock_([this, &stored] {
    const std::optional<Segment> engine = find_engine(memory_);
    if (!engine) return;
    EngineBlock block(memory_, *engine);
    // The area may have shrunk since a word was recorded: what fits now is stored, and
    // nothing when not even the first word does.
    const std::size_t fits = std::min(words_.size(), appendable_words(block).value_or(0));
    if (fits == 0 && !words_.empty()) return;
    stored = store_definition(block, key_, std::span(words_).first(fits));
  });
  to_user += unlocked && stored ? kStoredBells : kRefusedBells;
  words_.clear();
}

}  // namespace farlim
