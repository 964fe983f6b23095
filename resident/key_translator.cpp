#include "resident/key_translator.h"

#include <algorithm>
#include <string>

#include "engine/definition_area.h"
#include "resident/key_replacer.h"

namespace farlim {
namespace {

int bells_in(const std::string& to_user) {
  return static_cast<int>(std::count(to_user.begin(), to_user.end(), '\a'));
}

// Every state of the shift keys and locks, for the keys taken now.
std::array<ShiftState, 32> all_states() {
  std::array<ShiftState, 32> states{};
  for (unsigned bits = 0; bits < states.size(); ++bits)
    states[bits] = {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0,
                    (bits & 16) != 0};
  return states;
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

KeyTranslator::KeyTranslator(Memory& memory, std::function<bool()> control_program_running,
                             KeyRecorder* recorder)
    : memory_(memory),
      control_program_running_(std::move(control_program_running)),
      recorder_(recorder) {}

Translation KeyTranslator::translate(const KeyEvent& event) {
  if (event.key >= kTrackedKeys) return {};
  Held& held = held_[event.key];
  switch (event.action) {
    case KeyEvent::Action::press:
      return press(event, held);
    case KeyEvent::Action::repeat:
      if (held == Held::replaced) return repeat_replaced(event, held);
      if (held == Held::recorded) return {Translation::Kind::swallow, {}, 0};
      if (held == Held::passed && recorder_)
        if (const std::optional<KeyWord> word = bios_key_word(event.key, event.state)) {
          std::string to_user;
          recorder_->sent(*word, to_user);
          return {Translation::Kind::pass, {}, bells_in(to_user)};
        }
      return {};
    case KeyEvent::Action::release: {
      const Held was = std::exchange(held, Held::up);
      if (was == Held::replaced || was == Held::recorded) return {Translation::Kind::swallow, {}, 0};
      return {};
    }
  }
  return {};
}

Translation KeyTranslator::press(const KeyEvent& event, Held& held) {
  held = Held::passed;
  const std::optional<KeyWord> word = bios_key_word(event.key, event.state);
  if (!word) return {};
  std::string to_user;
  if (recorder_ && recorder_->take_key(*word, to_user)) {
    held = Held::recorded;
    return {Translation::Kind::swallow, {}, bells_in(to_user)};
  }
  if (std::optional<Translation> typed = replaced(*word)) {
    held = Held::replaced;
    return std::move(*typed);
  }
  if (recorder_) recorder_->sent(*word, to_user);
  return {Translation::Kind::pass, {}, bells_in(to_user)};
}

// Each repeat of a replaced key is replaced again; one that the rule no longer replaces is
// swallowed all the same, since its press never went out.
Translation KeyTranslator::repeat_replaced(const KeyEvent& event, Held& held) {
  const std::optional<KeyWord> word = bios_key_word(event.key, event.state);
  std::optional<Translation> typed;
  if (word) typed = replaced(*word);
  if (!typed) return {Translation::Kind::swallow, {}, 0};
  held = Held::replaced;
  return std::move(*typed);
}

// The definition's words, told to the recorder as they go out.
std::optional<Translation> KeyTranslator::replaced(KeyWord word) {
  Translation typed{Translation::Kind::type, {}, 0};
  if (!replace_key_word(memory_, word, control_program_running_, typed.words)) return std::nullopt;
  if (recorder_) {
    std::string to_user;
    for (const KeyWord each : typed.words) recorder_->sent(each, to_user);
    typed.bells = bells_in(to_user);
  }
  return typed;
}

std::vector<std::pair<KeyCode, ShiftState>> KeyTranslator::keys_taken_now() const {
  static const std::array<ShiftState, 32> states = all_states();
  const std::function<bool()> no_control_program = [] { return false; };
  std::vector<std::pair<KeyCode, ShiftState>> taken;
  std::vector<KeyWord> ignored;
  const RecordKey* record_key = recorder_ ? &recorder_->record_key() : nullptr;
  for (const pc_keyboard_detail::KeyRow& row : pc_keyboard_detail::kRows)
    for (const ShiftState& state : states) {
      const std::optional<KeyWord> word = bios_key_word(row.key, state);
      if (!word) continue;
      ignored.clear();
      if ((record_key && record_key->is_key(*word)) ||
          replace_key_word(memory_, *word, no_control_program, ignored))
        taken.emplace_back(row.key, state);
    }
  return taken;
}

void ShiftTracker::follow(KeyCode key, KeyEvent::Action action) {
  for (std::size_t i = 0; i < std::size(kShiftKeys); ++i)
    if (kShiftKeys[i] == key) held_[i] = action != KeyEvent::Action::release;
  if (action != KeyEvent::Action::press) return;
  if (key == key_code::caps_lock) caps_lock_ = !caps_lock_;
  if (key == key_code::num_lock) num_lock_ = !num_lock_;
}

ShiftState ShiftTracker::state() const {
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
