#include "resident/evdev_keyboard.h"

#include "platform/input_events/input_record.h"

namespace farlim {

std::optional<KeyWord> UsKeyboard::feed(KeyCode key, std::int32_t value) {
  using Action = KeyEvent::Action;
  const Action action = value == evdev::kPressed    ? Action::press
                        : value == evdev::kRepeated ? Action::repeat
                                                    : Action::release;
  // The shift and lock keys give no word of their own, so the state before the record reads
  // every key as the state after it would.
  const std::optional<KeyWord> word =
      action == Action::release ? std::nullopt : bios_key_word(key, shifts_.state());
  if (action == Action::press) before_press_ = shifts_;
  shifts_.follow(key, action);
  return word;
}

void UsKeyboard::take_back(KeyCode) { shifts_ = before_press_; }

std::optional<LayoutTyping> UsKeyboard::typing(KeyWord word) const {
  const ShiftState state = shifts_.state();
  const std::optional<KeyStroke> stroke =
      stroke_of(word, {.caps_lock = state.caps_lock, .num_lock = state.num_lock});
  if (!stroke) return std::nullopt;
  return LayoutTyping{
      {LayoutStroke{
           .key = stroke->key, .shift = stroke->shift, .ctrl = stroke->ctrl, .alt = stroke->alt},
       LayoutStroke{}},
      1};
}

}  // namespace farlim
