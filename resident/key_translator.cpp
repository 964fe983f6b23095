/*
 * Decides for one key word whether the recorder takes it, a definition's words replace it or it
 * passes, and holds to that decision until the key is released. take_key_word asks the recorder
 * first, then looks the key up in the machine's memory through replacement_of, which keeps nothing
 * between calls. KeyTranslator notes the outcome of a press in held_ and judges the key's repeats
 * and release by it, so events must come in the order they happened. ShiftTracker stands apart and
 * follows shift keys and locks from the same kind of events.
 */
#include "resident/key_translator.h"

#include <algorithm>
#include <string>

#include "engine/definition_area.h"
#include "engine/engine_block.h"

namespace farlim {
namespace {

// The recorder's bells come as '\a' characters in to_user; a Translation carries only their
// number, so other text there is dropped.
int bells_in(const std::string& to_user) {
  return static_cast<int>(std::count(to_user.begin(), to_user.end(), '\a'));
}

// Where the definition that replaces a key lies, when the engine would replace it now: the
// engine is loaded (interrupt 16h names its block), it is on, and the key has a slot holding a
// definition that is not empty.
struct Replacement {
  Segment area;
  Offset start;
};
std::optional<Replacement> replacement_of(const Memory& memory, KeyWord key) {
  const std::optional<Segment> engine = find_engine(memory);
  if (!engine) return std::nullopt;
  if (memory.read_byte(*engine, engine_field::engine_status) == kEngineOff) return std::nullopt;
  const Segment area = memory.read_word(*engine, engine_field::defs_segment);
  const std::optional<Offset> start = definition_start(memory, area, key);
  if (!start) return std::nullopt;
  return Replacement{area, *start};
}

// The words that replace `key`, each told to the recorder as it goes out.
bool replace_told(const Memory& memory, KeyWord key,
                  const std::function<bool()>& control_program_running, KeyRecorder* recorder,
                  std::vector<KeyWord>& words, std::string& to_user) {
  // words may already hold entries, so the recorder is told only from this index on: with 3 words
  // there before and 2 appended, it hears of words[3] and words[4].
  const std::size_t first = words.size();
  if (!replace_key_word(memory, key, control_program_running, words)) return false;
  if (recorder)
    for (std::size_t i = first; i < words.size(); ++i) recorder->sent(words[i], to_user);
  return true;
}

}  // namespace

bool replace_key_word(const Memory& memory, KeyWord key,
                      const std::function<bool()>& control_program_running,
                      std::vector<KeyWord>& words) {
  const std::optional<Replacement> replacement = replacement_of(memory, key);
  if (!replacement || control_program_running()) return false;
  for_each_definition_word(memory, replacement->area, replacement->start,
                           [&words](KeyWord word) { words.push_back(word); });
  return true;
}

KeyWordTaken take_key_word(const Memory& memory, KeyWord key,
                           const std::function<bool()>& control_program_running,
                           KeyRecorder* recorder, std::vector<KeyWord>& words,
                           std::string& to_user) {
  // The recorder goes before the lookup: otherwise a key that already has a definition would be
  // replaced by it and could not be taken as the key to define.
  if (recorder && recorder->take_key(key, to_user)) return KeyWordTaken::by_recorder;
  if (replace_told(memory, key, control_program_running, recorder, words, to_user))
    return KeyWordTaken::replaced;
  if (recorder) recorder->sent(key, to_user);
  return KeyWordTaken::passed;
}

KeyTranslator::KeyTranslator(Memory& memory, std::function<bool()> control_program_running,
                             KeyRecorder* recorder)
    : memory_(memory),
      control_program_running_(std::move(control_program_running)),
      recorder_(recorder) {}

Translation KeyTranslator::translate(const KeyEvent& event) {
  // Guards the index into held_; a key code beyond the table passes, as the default Translation is
  // a pass.
  if (event.key >= kKeyCodeCount) return {};
  Held& held = held_[event.key];
  switch (event.action) {
    case KeyEvent::Action::press:
      return press(event, held);
    case KeyEvent::Action::repeat:
      if (held == Held::replaced) return repeat_replaced(event, held);
      // The repeat is not offered to the recorder, so holding the record key down does not count
      // as pressing it again.
      if (held == Held::recorded) return {Translation::Kind::swallow, {}, 0};
      if (held == Held::passed && recorder_)
        if (const std::optional<KeyWord> word = event.word) {
          std::string to_user;
          recorder_->sent(*word, to_user);
          return {Translation::Kind::pass, {}, bells_in(to_user)};
        }
      return {};
    case KeyEvent::Action::release: {
      // The state goes back to up whatever the outcome, so a second release without a press
      // passes.
      const Held was = std::exchange(held, Held::up);
      if (was == Held::replaced || was == Held::recorded) return {Translation::Kind::swallow, {}, 0};
      return {};
    }
  }
  return {};
}

Translation KeyTranslator::press(const KeyEvent& event, Held& held) {
  // Set before the word is looked at, so that a press without a word also counts as passed.
  held = Held::passed;
  const std::optional<KeyWord> word = event.word;
  if (!word) return {};
  Translation out;
  std::string to_user;
  switch (take_key_word(memory_, *word, control_program_running_, recorder_, out.words, to_user)) {
    case KeyWordTaken::by_recorder:
      held = Held::recorded;
      out.kind = Translation::Kind::swallow;
      break;
    case KeyWordTaken::replaced:
      held = Held::replaced;
      out.kind = Translation::Kind::type;
      break;
    case KeyWordTaken::passed:
      break;
  }
  out.bells = bells_in(to_user);
  return out;
}

// Each repeat of a replaced key is replaced again (the recorder is not offered it: its press was
// no record key); one that the rule no longer replaces is swallowed all the same, since its press
// never went out.
Translation KeyTranslator::repeat_replaced(const KeyEvent& event, Held& held) {
  const std::optional<KeyWord> word = event.word;
  Translation typed{Translation::Kind::type, {}, 0};
  std::string to_user;
  // On failure held stays replaced, so a later repeat types again once the key is replaced again,
  // for instance after a control program has ended.
  if (!word ||
      !replace_told(memory_, *word, control_program_running_, recorder_, typed.words, to_user))
    return {Translation::Kind::swallow, {}, 0};
  held = Held::replaced;
  typed.bells = bells_in(to_user);
  return typed;
}

bool KeyTranslator::takes(KeyWord word) const {
  if (recorder_ && recorder_->record_key().is_key(word)) return true;
  return replacement_of(memory_, word).has_value();
}

void ShiftTracker::follow(KeyCode key, KeyEvent::Action action) {
  for (std::size_t i = 0; i < std::size(kShiftKeys); ++i)
    if (kShiftKeys[i] == key) held_[i] = action != KeyEvent::Action::release;
  // Locks switch at the press alone: press, repeat, repeat, release of Caps Lock flips it once,
  // not three times.
  if (action != KeyEvent::Action::press) return;
  if (key == key_code::caps_lock) caps_lock_ = !caps_lock_;
  if (key == key_code::num_lock) num_lock_ = !num_lock_;
}

ShiftState ShiftTracker::state() const {
  // Relies on the order of kShiftKeys, in pairs of left and right: Shift at 0 and 1, Ctrl at 2 and
  // 3, Alt at 4 and 5. Releasing right Ctrl clears held_[3], and Ctrl stays on while held_[2] is
  // set.
  return {held_[0] || held_[1], held_[2] || held_[3], held_[4] || held_[5], caps_lock_,
          num_lock_};
}

bool ShiftTracker::is_shift_key(KeyCode key) {
  return std::find(std::begin(kShiftKeys), std::end(kShiftKeys), key) != std::end(kShiftKeys);
}

bool ShiftTracker::held(KeyCode shift_key) const {
  for (std::size_t i = 0; i < std::size(kShiftKeys); ++i)
    if (kShiftKeys[i] == shift_key) return held_[i];
  return false;
}

}  // namespace farlim
