#include "resident/evdev_filter.h"

#include <optional>
#include <utility>

#include "platform/pc/us_keyboard.h"

namespace farlim {
namespace {

bool is_meta(KeyCode key) { return key == key_code::left_meta || key == key_code::right_meta; }

}  // namespace

EvdevFilter::EvdevFilter(KeyTranslator& translator, RecordSink& sink, EvdevKeyboard& keyboard,
                         std::function<void()> before_press)
    : translator_(translator),
      sink_(sink),
      keyboard_(keyboard),
      before_press_(std::move(before_press)) {}

void EvdevFilter::feed(const InputRecord& record) {
  seconds_ = record.seconds;
  microseconds_ = record.microseconds;
  if (record.type == evdev::kMiscellaneous && record.code == evdev::kScanCode) {
    send_waiting_scan();
    scan_ = record;
    return;
  }
  if (record.type == evdev::kKey && record.code < kKeyCodeCount &&
      record.value >= evdev::kReleased && record.value <= evdev::kRepeated) {
    key(record);
    return;
  }
  send_waiting_scan();
  pass(record);
}

void EvdevFilter::key(const InputRecord& record) {
  using Action = KeyEvent::Action;
  const KeyCode key = record.code;
  const Action action = record.value == evdev::kPressed    ? Action::press
                        : record.value == evdev::kRepeated ? Action::repeat
                                                           : Action::release;
  if (action != Action::release && before_press_) before_press_();
  // The one place where a key record becomes a key event: the word the keyboard reads for it,
  // the record then taken into the keyboard's state, as it will go out unless it is taken.
  const KeyEvent event{key, action, keyboard_.feed(key, record.value)};
  if (is_meta(key)) meta_held_[key == key_code::right_meta] = action != Action::release;
  // With a Windows key held the press is the desktop's own combination: no PC key word.
  const bool desktop_combination = action == Action::press && (meta_held_[0] || meta_held_[1]);
  if (desktop_combination) translator_.pass_press(key);
  const Translation translation =
      desktop_combination ? Translation{} : translator_.translate(event);
  if (translation.kind != Translation::Kind::pass && action == Action::press)
    keyboard_.take_back(key);
  switch (translation.kind) {
    case Translation::Kind::pass:
      send_waiting_scan();
      pass(record);
      return;
    case Translation::Kind::swallow:
      scan_.reset();
      return;
    case Translation::Kind::type:
      scan_.reset();
      type(event.word.value_or(0), translation.words);
      return;
  }
}

// The one place where key words become records: each word as the presses that give it on the
// keyboard, with the group and locks as they are, each press and release in a report of its
// own; the shift keys and the level-3 key held are lifted first and pressed again after. A word
// that no press gives is left out, and told to the sink. A typing cut short stops between two
// keys, leaving to finish() what is still down.
void EvdevFilter::type(KeyWord key, const std::vector<KeyWord>& words) {
  if (report_open_) end_report();
  const bool dead_key_waits = keyboard_.dead_key_waits();
  std::vector<KeyCode> lifted;
  const auto lift = [this, &lifted](KeyCode held) {
    if (!down_[held]) return;
    put_key(held, evdev::kReleased);
    lifted.push_back(held);
  };
  for (const KeyCode shift_key : ShiftTracker::kShiftKeys) lift(shift_key);
  const KeyCode level3_key = keyboard_.level3_key();
  if (level3_key != 0 && !ShiftTracker::is_shift_key(level3_key)) lift(level3_key);
  bool first = true;
  const auto next_key = [this, &first] {
    if (!first) sink_.between_keys();
    first = false;
    return !sink_.typing_cut();
  };
  // A dead key that went out last waits for its key: the blank completes it (its accent alone,
  // as DOS's keyboard drivers typed an accent that no letter followed), so that the
  // definition's first key is typed as itself.
  if (dead_key_waits)
    if (const std::optional<LayoutTyping> blank = keyboard_.typing(us_key_word(' ')))
      for (std::size_t i = 0; i < blank->count; ++i) {
        if (!next_key()) return;
        type_stroke(blank->strokes[i]);
      }
  std::vector<KeyWord> left_out;
  for (const KeyWord word : words) {
    const std::optional<LayoutTyping> typing = keyboard_.typing(word);
    if (!typing || typing->count == 0) {
      left_out.push_back(word);
      continue;
    }
    for (std::size_t i = 0; i < typing->count; ++i) {
      if (!next_key()) return;
      type_stroke(typing->strokes[i]);
    }
  }
  if (!left_out.empty()) sink_.left_out(key, left_out);
  if (sink_.typing_cut()) return;
  for (const KeyCode held : lifted) put_key(held, evdev::kPressed);
}

// One press and release of a stroke, with the modifiers it needs pressed before and released
// after it. A key the user holds down in the output goes up first: never pressed twice.
void EvdevFilter::type_stroke(const LayoutStroke& stroke) {
  KeyCode held[4] = {};
  std::size_t count = 0;
  if (stroke.ctrl) held[count++] = key_code::left_ctrl;
  if (stroke.alt) held[count++] = key_code::left_alt;
  if (stroke.level3 && keyboard_.level3_key() != 0) held[count++] = keyboard_.level3_key();
  if (stroke.shift) held[count++] = key_code::left_shift;
  if (down_[stroke.key]) put_key(stroke.key, evdev::kReleased);
  for (std::size_t i = 0; i < count; ++i) put_key(held[i], evdev::kPressed);
  put_key(stroke.key, evdev::kPressed);
  put_key(stroke.key, evdev::kReleased);
  while (count > 0) put_key(held[--count], evdev::kReleased);
}

void EvdevFilter::finish() {
  send_waiting_scan();
  if (report_open_) end_report();
  for (std::size_t key = 0; key < kKeyCodeCount; ++key)
    if (down_[key]) put_key(static_cast<KeyCode>(key), evdev::kReleased);
}

void EvdevFilter::pass(const InputRecord& record) {
  sink_.put(record);
  report_open_ = !(record.type == evdev::kSynchronize && record.code == evdev::kReport);
  if (record.type == evdev::kKey && record.code < kKeyCodeCount) {
    if (record.value == evdev::kPressed) down_[record.code] = true;
    if (record.value == evdev::kReleased) down_[record.code] = false;
  }
}

void EvdevFilter::send_waiting_scan() {
  if (!scan_) return;
  pass(*scan_);
  scan_.reset();
}

// A key record of our own in a report of its own, at the time of the record that made it.
void EvdevFilter::put_key(KeyCode key, std::int32_t value) {
  sink_.put({seconds_, microseconds_, evdev::kKey, key, value});
  keyboard_.typed(key, value);
  down_[key] = value == evdev::kPressed;
  end_report();
}

void EvdevFilter::end_report() {
  sink_.put({seconds_, microseconds_, evdev::kSynchronize, evdev::kReport, 0});
  report_open_ = false;
}

}  // namespace farlim
