// The engine between a grabbed keyboard and the device re-created from it, record by record: a
// key press that the translator replaces goes out as its definition typed for the keyboard the
// filter is given (the US one, or the user's layout), every other record passes unchanged and in
// order. No I/O: records in, records to a sink.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/input_events/input_record.h"
#include "platform/pc/pc_keyboard.h"
#include "resident/evdev_keyboard.h"
#include "resident/key_translator.h"

namespace farlim {

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void put(const InputRecord& record) = 0;
  // Between two typed keys: where a front end waits its key delay.
  virtual void between_keys() {}
  // True once the definition being typed is to stop where it is (the filter is ending): no
  // more of it goes out, and the keys it pressed are released by finish().
  virtual bool typing_cut() const { return false; }
  // The words of `key`'s definition that were left out of its typing just now, as the keyboard
  // has no press that gives them (each in the order met, repeats included).
  virtual void left_out(KeyWord /*key*/, const std::vector<KeyWord>& /*words*/) {}
};

class EvdevFilter {
 public:
  // translator, sink and keyboard are not owned. before_press (may be empty) is called before
  // each press or repeat is read: where a front end looks whether its image is still the one it
  // serves, and its layout still the one configured.
  EvdevFilter(KeyTranslator& translator, RecordSink& sink, EvdevKeyboard& keyboard,
              std::function<void()> before_press = {});

  // One record of the stream. A key's MSC_SCAN waits for the record after it, which tells
  // whether the key is taken (the scan code goes with it); nothing waits past the SYN_REPORT
  // that ends its report.
  void feed(const InputRecord& record);
  // The end of the stream, or a stop after which it goes on: what waits goes out, then a
  // release of every key still down in the output, each in a report of its own.
  void finish();

  // The keys that are down in the output now.
  bool down(KeyCode key) const { return key < kKeyCodeCount && down_[key]; }

 private:
  void key(const InputRecord& record);
  void type(KeyWord key, const std::vector<KeyWord>& words);
  void type_stroke(const LayoutStroke& stroke);
  void pass(const InputRecord& record);
  void send_waiting_scan();
  void put_key(KeyCode key, std::int32_t value);
  void end_report();

  KeyTranslator& translator_;
  RecordSink& sink_;
  EvdevKeyboard& keyboard_;
  std::function<void()> before_press_;
  bool meta_held_[2] = {};  // the left and right Windows keys, which the PC lacks
  std::optional<InputRecord> scan_;  // an MSC_SCAN waiting for its key
  bool report_open_ = false;  // records went out since the last SYN_REPORT
  std::bitset<kKeyCodeCount> down_;
  std::int64_t seconds_ = 0, microseconds_ = 0;  // the time of the last record, for typed ones
};

}  // namespace farlim
