#include "resident/evdev_engine.h"

#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_error.h"
#include "platform/input_events/record_stream.h"
#include "platform/input_events/served_user.h"
#include "platform/machine/engine_lock.h"
#include "platform/machine/machine_image.h"
#include "platform/pc/cp437.h"
#include "platform/signals/signals.h"
#include "resident/evdev_filter.h"
#include "resident/evdev_layout_keyboard.h"
#include "resident/front_end_image.h"
#include "resident/key_translator.h"

namespace farlim {
namespace {

// The filter's records, written out as they are made; a key delay writes what went before and
// then waits, so that the keys reach the device spaced. An ending signal, or an output that
// takes no more, cuts the typing short. A character that the layout cannot type is named once
// for each layout, with the key whose definition holds it.
class FilterOutput final : public RecordSink {
 public:
  FilterOutput(RecordOutput& output, const EvdevEngineOptions& options,
               const LayoutKeyboard& keyboard)
      : output_(output),
        key_delay_us_(options.key_delay_us),
        key_text_(options.key_text),
        keyboard_(keyboard) {}
  void put(const InputRecord& record) override { output_.put(record); }
  void between_keys() override {
    if (key_delay_us_ == 0 || typing_cut()) return;
    if (output_.flush()) pause_microseconds(key_delay_us_);
  }
  bool typing_cut() const override { return pending_signal() != 0 || output_.failed(); }
  void left_out(KeyWord key, const std::vector<KeyWord>& words) override {
    if (keyboard_.layout_text() != said_for_) {
      said_for_ = keyboard_.layout_text();
      said_.reset();
    }
    std::string named;
    for (const KeyWord word : words) {
      const std::uint8_t character = char_code(word);
      if (!is_layout_character(character) || said_[character]) continue;
      said_[character] = true;
      char code[8];
      std::snprintf(code, sizeof code, " (%02Xh)", character);
      if (!named.empty()) named += ", ";
      append_utf8(named, cp437_to_unicode(character));
      named += code;
    }
    if (!named.empty())
      std::fprintf(stderr,
                   "farlim evdev: the layout %s cannot type %s; left out of %s's definition\n",
                   said_for_.c_str(), named.c_str(), key_text_(key).c_str());
  }

 private:
  RecordOutput& output_;
  std::uint32_t key_delay_us_;
  std::function<std::string(KeyWord)> key_text_;
  const LayoutKeyboard& keyboard_;
  std::string said_for_;  // the layout that the characters named were named for
  std::bitset<256> said_;
};

int filter(ServedImage& image, LayoutKeyboard& keyboard, const EvdevEngineOptions& options) {
  // The bells of the recording go nowhere: a filter has no sound.
  KeyRecorder recorder(image, options.record_key, locked_store(image));
  KeyTranslator translator(
      image, [&image] { return image.control_program_process().has_value(); }, &recorder);
  RecordInput input;
  RecordOutput output;
  FilterOutput sink(output, options, keyboard);
  // Before the first press of each read is read: the image is still the file its path names,
  // whole, or opened again (two stat calls), and the layout still the one configured (one). The
  // presses of one read were all made by the time it was read, so one look serves them all,
  // and a burst of records costs no more.
  bool looked_at = false;
  EvdevFilter filter(translator, sink, keyboard, [&image, &keyboard, &looked_at] {
    if (looked_at) return;
    looked_at = true;
    image.refresh();
    if (const std::optional<std::string> said = keyboard.follow_configuration())
      std::fprintf(stderr, "farlim evdev: %s\n", said->c_str());
  });
  std::vector<InputRecord> records;
  for (;;) {
    records.clear();
    const RecordInput::Got got = input.next(records);
    looked_at = false;
    // An ending signal drops the rest of the read: the next wait ends the filter.
    for (const InputRecord& record : records) {
      if (sink.typing_cut()) break;
      filter.feed(record);
    }
    // Before the end, and before a stop: every key let go of, so that nothing waits on it.
    if (got != RecordInput::Got::records) filter.finish();
    if (!output.flush()) {
      std::fprintf(stderr, "farlim evdev: standard output: %s\n", cause(output.error()).c_str());
      return 1;
    }
    switch (got) {
      case RecordInput::Got::records:
        continue;
      case RecordInput::Got::stop_asked:
        stop_now();
        continue;
      case RecordInput::Got::ended:
        if (input.cut_short() != 0)
          std::fprintf(stderr,
                       "farlim evdev: the input ended inside a record (%zu of its %zu bytes); "
                       "dropped\n",
                       input.cut_short(), kInputRecordBytes);
        return 0;
      case RecordInput::Got::signalled:
        return 0;
      case RecordInput::Got::failed:
        std::fprintf(stderr, "farlim evdev: standard input: %s\n", cause(input.error()).c_str());
        return 1;
    }
  }
}

// The image it serves: FARLIM_MACHINE when set; else, for a user switched to, the user's default
// from the password database's home (XDG_STATE_HOME and HOME are root's); else the usual
// default of its own environment.
std::string served_image_path(const ServedUser& user) {
  if (!user.switched || std::getenv("FARLIM_MACHINE")) return default_machine_path();
  if (user.home.empty() || user.home.front() != '/')
    throw HostError("user " + user.name +
                    " has no home directory in the password database to keep the machine image "
                    "in; name the image with FARLIM_MACHINE");
  return user.home + "/.local/state/farlim/machine";
}

}  // namespace

int run_evdev_engine(const EvdevEngineOptions& options) {
  end_runs_at_next_wait();
  stop_at_next_wait();
  try {
    // Whom it serves comes first: every file after is opened, made and locked as that user.
    const ServedUser user = become_served_user(options.user);
    const std::string path = served_image_path(user);
    refuse_path_others_could_change(path, user);
    // The layout before the image: one that cannot be compiled ends it before anything changed.
    LayoutKeyboard keyboard(options.layout, "--layout");
    ServedImage image(path, MachineImage::FinalLink::refused, "farlim evdev");
    const EngineServing serving(path);
    // Walked again now that every part of it is there: a directory that someone else made in a
    // shared place (/tmp) meanwhile is seen.
    refuse_path_others_could_change(path, user);
    std::fprintf(stderr, "farlim evdev: types for the layout %s\n", keyboard.description().c_str());
    return filter(image, keyboard, options);
  } catch (const HostError& error) {
    std::fprintf(stderr, "farlim evdev: %s\n", error.what());
    return 2;
  }
}

}  // namespace farlim
