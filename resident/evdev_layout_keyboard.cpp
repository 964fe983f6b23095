#include "resident/evdev_layout_keyboard.h"

#include <utility>

#include "platform/host_error.h"
#include "platform/input_events/input_record.h"
#include "resident/key_translator.h"

namespace farlim {
namespace {

// The keys that leave a dead key waiting for its key: the shift keys, the locks and the
// Windows keys (the level-3 key too, which is the layout's own).
bool is_modifier_key(KeyCode key) {
  return ShiftTracker::is_shift_key(key) || key == key_code::caps_lock ||
         key == key_code::num_lock || key == key_code::scroll_lock || key == key_code::left_meta ||
         key == key_code::right_meta;
}

// The state of a keymap just compiled made like the one it replaces: the locks on that were on,
// the keys down that were down (a lock key's press again would switch its lock back).
void carry_over(const keymap::KeymapState& old_state, keymap::KeymapState& new_state) {
  const ShiftState locks = old_state.shift_state();
  for (const auto& [lock_key, on] : {std::pair{key_code::caps_lock, locks.caps_lock},
                                     std::pair{key_code::num_lock, locks.num_lock}})
    if (on) {
      new_state.feed(lock_key, evdev::kPressed);
      new_state.feed(lock_key, evdev::kReleased);
    }
  for (std::size_t key = 1; key < kKeyCodeCount; ++key)
    if (old_state.down(static_cast<KeyCode>(key)) && key != key_code::caps_lock &&
        key != key_code::num_lock)
      new_state.feed(static_cast<KeyCode>(key), evdev::kPressed);
}

}  // namespace

LayoutKeyboard::LayoutKeyboard(const std::optional<std::string>& option,
                               std::string_view option_name, keymap::Environment environment)
    : environment_(std::move(environment)),
      option_name_(option_name),
      locale_(keymap::compose_locale(environment_)),
      choice_(keymap::choose_layout(option, option_name_, environment_)),
      layout_(compiled(choice_.names, locale_)) {}

LayoutKeyboard::Layout LayoutKeyboard::compiled(const keymap::LayoutNames& names,
                                                const std::string& locale) {
  const keymap::Keymap keymap(names, locale);
  return {keymap::KeymapState(keymap), keymap.typing_table(), keymap.has_compose_table()};
}

std::optional<KeyWord> LayoutKeyboard::feed(KeyCode key, std::int32_t value) {
  if (key >= kKeyCodeCount) return std::nullopt;
  // The keys down, as the state has them, looked at here without a call into it.
  const bool was_down = down_[key];
  if (value == evdev::kPressed) {
    press_fed_ = {key, was_down, waiting_dead_key_};
    down_[key] = true;
  } else if (value == evdev::kReleased) {
    down_[key] = false;
  }
  const LayoutPress press = layout_.state.feed(key, value);
  if (value == evdev::kReleased) return std::nullopt;
  if (value == evdev::kPressed && !was_down) {
    if (press.character)
      waiting_dead_key_.reset();  // most keys: a character, which ends any wait
    else
      follow_dead_keys(press);
  }
  return layout_key_word(press);
}

// A press that gives no character: a dead key's starts a wait for the key that completes it;
// the same dead key again gives its accent and ends it (another one may lead on to a character
// of three keys). Any other key ends it, but for the modifiers and the level-3 key, which the
// next key is read with.
void LayoutKeyboard::follow_dead_keys(const LayoutPress& press) {
  const KeyCode level3_key = layout_.table.level3_key;
  if (is_modifier_key(press.key) || press.key == level3_key) return;
  // Every dead key counts, also one that no character of the typing table needs (the
  // apostrophe of us(intl), whose accented letters are on AltGr).
  if (!press.dead_key || !layout_.composes) {
    waiting_dead_key_.reset();
    return;
  }
  // The level-3 key is down now as it was when the press was read: the press is not it.
  const LayoutStroke stroke{
      .key = press.key, .shift = press.state.shift, .level3 = level3_key != 0 && down_[level3_key]};
  if (waiting_dead_key_ == stroke)
    waiting_dead_key_.reset();
  else
    waiting_dead_key_ = stroke;
}

void LayoutKeyboard::typed(KeyCode key, std::int32_t value) {
  const PressFed user_press = press_fed_;
  feed(key, value);
  press_fed_ = user_press;
}

void LayoutKeyboard::take_back(KeyCode key) {
  if (press_fed_.key != key) return;
  waiting_dead_key_ = press_fed_.waiting_dead_key;
  if (!press_fed_.was_down) {
    layout_.state.feed(key, evdev::kReleased);
    down_[key] = false;
  }
  press_fed_ = {};
}

std::optional<LayoutTyping> LayoutKeyboard::typing(KeyWord word) const {
  const ShiftState state = layout_.state.shift_state();
  return layout_typing(layout_.table, word, layout_.state.group(),
                       {.caps_lock = state.caps_lock, .num_lock = state.num_lock});
}

std::optional<std::string> LayoutKeyboard::follow_configuration() {
  if (!choice_.config_changed()) return std::nullopt;
  keymap::LayoutChoice now = keymap::choose_layout(std::nullopt, option_name_, environment_);
  if (now.names == choice_.names) {
    choice_ = std::move(now);
    return std::nullopt;
  }
  try {
    Layout next = compiled(now.names, locale_);
    carry_over(layout_.state, next.state);
    layout_ = std::move(next);
    choice_ = std::move(now);
    waiting_dead_key_.reset();
    press_fed_ = {};
    return "types for the layout " + description();
  } catch (const HostError& error) {
    // Said once: until the file changes again, the old layout stays without a word.
    choice_.config_stamp = now.config_stamp;
    return std::string(error.what()) + "; still types for the layout " + description();
  }
}

}  // namespace farlim
