// Streams of input event records (struct input_event of 64-bit Linux) for the filter's tests:
// key events written as a keyboard sends them, and a reader that takes the records as a display
// server with the US layout does, giving back the text typed and every fault of the stream.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input_events/input_record.h"
#include "platform/pc/pc_keyboard.h"
#include "tests/support/key_script.h"

namespace farlim::testing {

inline std::string record_bytes(const InputRecord& record) {
  std::string bytes(kInputRecordBytes, '\0');
  std::memcpy(&bytes[0], &record.seconds, 8);
  std::memcpy(&bytes[8], &record.microseconds, 8);
  std::memcpy(&bytes[16], &record.type, 2);
  std::memcpy(&bytes[18], &record.code, 2);
  std::memcpy(&bytes[20], &record.value, 4);
  return bytes;
}

inline std::vector<InputRecord> records_of(std::string_view bytes) {
  std::vector<InputRecord> records;
  for (std::size_t at = 0; at + kInputRecordBytes <= bytes.size(); at += kInputRecordBytes) {
    InputRecord record;
    std::memcpy(&record.seconds, &bytes[at], 8);
    std::memcpy(&record.microseconds, &bytes[at + 8], 8);
    std::memcpy(&record.type, &bytes[at + 16], 2);
    std::memcpy(&record.code, &bytes[at + 18], 2);
    std::memcpy(&record.value, &bytes[at + 20], 4);
    records.push_back(record);
  }
  return records;
}

// A USB keyboard's scan code for a key: the code the tests give it, told apart from the key's.
constexpr std::int32_t scan_code_of(KeyCode key) { return 0x70000 + key; }

// One key's report as a keyboard sends it, for a key the scripts do not name: MSC_SCAN (but for
// a repeat), the key, SYN_REPORT.
inline std::string key_report(KeyCode key, std::int32_t value, std::int64_t seconds = 999) {
  std::string bytes;
  if (value != 2)
    bytes += record_bytes({seconds, 0, evdev::kMiscellaneous, evdev::kScanCode, scan_code_of(key)});
  bytes += record_bytes({seconds, 0, evdev::kKey, key, value});
  bytes += record_bytes({seconds, 0, evdev::kSynchronize, evdev::kReport, 0});
  return bytes;
}

// The script's key events as a keyboard reports them: a press or release as MSC_SCAN, the key
// and SYN_REPORT, a repeat as the key and SYN_REPORT; each report 10 ms after the one before,
// from second `first_second` on. @ tokens are left out.
inline std::string keyboard_records(std::string_view script, std::int64_t first_second = 1000) {
  std::string bytes;
  std::int64_t microsecond = 0;
  for (const ScriptStep& step : parse_script(script)) {
    if (!step.event) continue;
    const std::int64_t seconds = first_second + microsecond / 1'000'000;
    const std::int64_t micro = microsecond % 1'000'000;
    const KeyEvent& event = *step.event;
    const std::int32_t value = event.action == KeyEvent::Action::press    ? 1
                               : event.action == KeyEvent::Action::repeat ? 2
                                                                          : 0;
    if (value != 2)
      bytes += record_bytes({seconds, micro, evdev::kMiscellaneous, evdev::kScanCode,
                             scan_code_of(event.key)});
    bytes += record_bytes({seconds, micro, evdev::kKey, event.key, value});
    bytes += record_bytes({seconds, micro, evdev::kSynchronize, evdev::kReport, 0});
    microsecond += 10'000;
  }
  return bytes;
}

// What a display server with the US layout makes of the records: the characters typed (Enter
// as a new line), Ctrl with a key as <^KEY>, Alt as <~KEY>, other keys as <NAME>; shift keys and
// locks as they act. faults: a key pressed twice, a release of a key not down, two key records in
// one report, a key left down at the end, a key record after which no SYN_REPORT comes.
struct UsReading {
  std::string text;
  std::string faults;
};

inline UsReading read_as_us_keyboard(const std::vector<InputRecord>& records) {
  static constexpr std::string_view kRows[][3] = {
      {"1234567890-=", "!@#$%^&*()_+", "\x02"},   // from key 2
      {"qwertyuiop[]", "QWERTYUIOP{}", "\x10"},   // from key 16
      {"asdfghjkl;'`", "ASDFGHJKL:\"~", "\x1e"},  // from key 30
      {"\\zxcvbnm,./", "|ZXCVBNM<>?", "\x2b"},    // from key 43
  };
  UsReading reading;
  std::vector<bool> down(kKeyCodeCount, false);
  bool caps = false;
  int keys_in_report = 0;
  const auto fault = [&reading](const std::string& what) { reading.faults += what + "; "; };
  for (const InputRecord& record : records) {
    if (record.type == evdev::kSynchronize && record.code == evdev::kReport) keys_in_report = 0;
    if (record.type != evdev::kKey || record.code >= down.size()) continue;
    const KeyCode key = record.code;
    if (++keys_in_report > 1) fault("two key records in one report");
    if (record.value == 0) {
      if (!down[key]) fault(name_of(key) + " released, not down");
      down[key] = false;
      continue;
    }
    if (record.value == 1 && down[key]) fault(name_of(key) + " pressed twice");
    down[key] = true;
    if (key == key_code::caps_lock && record.value == 1) caps = !caps;
    if (ShiftTracker::is_shift_key(key) || key == key_code::caps_lock ||
        key == key_code::num_lock)
      continue;
    const bool shift = down[key_code::left_shift] || down[key_code::right_shift];
    const bool ctrl = down[key_code::left_ctrl] || down[key_code::right_ctrl];
    const bool alt = down[key_code::left_alt] || down[key_code::right_alt];
    std::string typed;
    for (const auto& row : kRows) {
      const KeyCode first = static_cast<KeyCode>(row[2][0]);
      if (key < first || key >= first + row[0].size()) continue;
      const std::size_t at = key - first;
      const bool letter = row[0][at] >= 'a' && row[0][at] <= 'z';
      typed = std::string(1, (shift != (caps && letter)) ? row[1][at] : row[0][at]);
    }
    if (key == key_code::space) typed = " ";
    if (key == key_code::enter) typed = "\n";
    if (typed.empty() || ctrl || alt)
      typed = std::string("<") + (ctrl ? "^" : "") + (alt ? "~" : "") +
              (typed.empty() || typed == "\n" ? name_of(key) : typed) + ">";
    reading.text += typed;
  }
  if (!records.empty() && !(records.back().type == evdev::kSynchronize))
    fault("the stream ends inside a report");
  for (std::size_t key = 0; key < down.size(); ++key)
    if (down[key]) fault(name_of(static_cast<KeyCode>(key)) + " left down");
  return reading;
}

}  // namespace farlim::testing
