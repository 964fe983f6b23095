#include "resident/evdev_filter.h"

#include <utility>

namespace farlim {
namespace {

bool is_meta(KeyCode key) { return key == key_code::left_meta || key == key_code::right_meta; }

}  // namespace

EvdevFilter::EvdevFilter(KeyTranslator& translator, RecordSink& sink,
                         std::function<void()> before_press)
    : translator_(translator), sink_(sink), before_press_(std::move(before_press)) {}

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

// The one place where a key record becomes a key event: the key, what it does, and the shift
// keys and locks as the stream has set them, this record included.
KeyEvent EvdevFilter::event_of(const InputRecord& record) {
  using Action = KeyEvent::Action;
  const Action action = record.value == evdev::kPressed    ? Action::press
                        : record.value == evdev::kRepeated ? Action::repeat
                                                           : Action::release;
  const KeyCode key = record.code;
  shifts_.follow(key, action);
  if (is_meta(key)) meta_held_[key == key_code::right_meta] = action != Action::release;
  return KeyEvent::on_us_keyboard(key, action, shifts_.state());
}

void EvdevFilter::key(const InputRecord& record) {
  const KeyEvent event = event_of(record);
  if (event.action != KeyEvent::Action::release && before_press_) before_press_();
  // With a Windows key held the press is the desktop's own combination: no PC key word.
  const bool desktop_combination =
      event.action == KeyEvent::Action::press && (meta_held_[0] || meta_held_[1]);
  if (desktop_combination) translator_.pass_press(event.key);
  const Translation translation =
      desktop_combination ? Translation{} : translator_.translate(event);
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
      type(translation.words);
      return;
  }
}

// The one place where key words become records: each word as the press that gives it on the US
// keyboard with the locks as they are, in a report of its own; the shift keys held are lifted
// first and pressed again after. A word that no key gives is left out. A typing cut short stops
// between two words, leaving to finish() what is still down.
void EvdevFilter::type(const std::vector<KeyWord>& words) {
  if (report_open_) end_report();
  // The shift keys held are typed without, each lifted and pressed again after.
  std::vector<KeyCode> lifted;
  for (const KeyCode shift_key : ShiftTracker::kShiftKeys)
    if (down_[shift_key]) {
      put_key(shift_key, evdev::kReleased);
      lifted.push_back(shift_key);
    }
  const ShiftState state = shifts_.state();
  const ShiftState locks{.caps_lock = state.caps_lock, .num_lock = state.num_lock};
  bool first = true;
  for (const KeyWord word : words) {
    const std::optional<KeyStroke> stroke = stroke_of(word, locks);
    if (!stroke) continue;
    if (!first) sink_.between_keys();
    first = false;
    if (sink_.typing_cut()) return;
    const KeyCode shift_key = stroke->alt    ? key_code::left_alt
                              : stroke->ctrl ? key_code::left_ctrl
                              : stroke->shift ? key_code::left_shift
                                              : 0;
    // A key the user holds down in the output goes up before it is typed: never pressed twice.
    if (down_[stroke->key]) put_key(stroke->key, evdev::kReleased);
    if (shift_key != 0) put_key(shift_key, evdev::kPressed);
    put_key(stroke->key, evdev::kPressed);
    put_key(stroke->key, evdev::kReleased);
    if (shift_key != 0) put_key(shift_key, evdev::kReleased);
  }
  if (sink_.typing_cut()) return;
  for (const KeyCode shift_key : lifted)
    if (shifts_.held(shift_key)) put_key(shift_key, evdev::kPressed);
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
  down_[key] = value == evdev::kPressed;
  end_report();
}

void EvdevFilter::end_report() {
  sink_.put({seconds_, microseconds_, evdev::kSynchronize, evdev::kReport, 0});
  report_open_ = false;
}

}  // namespace farlim
