#include "resident/key_translator.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/definition_area.h"
#include "resident/key_replacer.h"

namespace farlim {
namespace {

int bells_in(const std::string& to_user) {
  return static_cast<int>(std::count(to_user.begin(), to_user.end(), '\a'));
}

DecodedInput key_input(KeyWord word) {
  DecodedInput input;
  input.kind = DecodedInput::Kind::key;
  input.key = word;
  return input;
}

}  // namespace

KeyTranslator::KeyTranslator(Memory& memory, std::function<bool()> control_program_running,
                             KeyRecorder* recorder, std::optional<KeyWord> record_key)
    : memory_(memory),
      control_program_running_(std::move(control_program_running)),
      recorder_(recorder),
      record_key_(record_key) {}

Translation KeyTranslator::translate(const KeyEvent& event) {
  Translation translation;
  if (event.action == KeyEvent::Action::release) return translation;
  const std::optional<KeyWord> word = bios_key_word(event.key, event.state);
  if (!word) return translation;
  std::string to_user;
  if (recorder_ && recorder_->take(key_input(*word), {}, to_user)) {
    translation.kind = Translation::Kind::swallow;
    translation.bells = bells_in(to_user);
    return translation;
  }
  const std::optional<Replacement> replacement = replacement_of(memory_, *word);
  if (replacement && !control_program_running_()) {
    translation.kind = Translation::Kind::type;
    for_each_definition_word(memory_, replacement->area, replacement->start,
                             [&](KeyWord typed) { translation.words.push_back(typed); });
  } else {
    translation.words.push_back(*word);  // what passes, as the recorder hears it
  }
  if (recorder_)
    for (const KeyWord typed : translation.words) recorder_->sent(typed, to_user);
  if (translation.kind == Translation::Kind::pass) translation.words.clear();
  translation.bells = bells_in(to_user);
  return translation;
}

int KeyTranslator::passed(const KeyEvent& event) {
  if (!recorder_ || event.action == KeyEvent::Action::release) return 0;
  const std::optional<KeyWord> word = bios_key_word(event.key, event.state);
  if (!word || word == record_key_) return 0;
  std::string to_user;
  recorder_->sent(*word, to_user);
  return bells_in(to_user);
}

std::vector<KeyPress> KeyTranslator::presses_taken(std::span<const KeyCode> keys) const {
  std::vector<KeyPress> presses;
  for (const KeyCode key : keys)
    for (unsigned bits = 0; bits < 32; ++bits) {
      const ShiftState state{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0,
                             (bits & 8) != 0, (bits & 16) != 0};
      const std::optional<KeyWord> word = bios_key_word(key, state);
      if (word && (word == record_key_ || replacement_of(memory_, *word)))
        presses.push_back({key, state});
    }
  return presses;
}

}  // namespace farlim
