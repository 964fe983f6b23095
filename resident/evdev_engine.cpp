#include "resident/evdev_engine.h"

#include <cstdio>
#include <vector>

#include "platform/host_error.h"
#include "platform/input_events/record_stream.h"
#include "platform/machine/engine_lock.h"
#include "platform/machine/machine_image.h"
#include "platform/signals/signals.h"
#include "resident/evdev_filter.h"
#include "resident/front_end_image.h"
#include "resident/key_translator.h"

namespace farlim {
namespace {

// The filter's records, written at the end of each read; a key delay writes what went before
// and then waits, so that the keys reach the device spaced.
class DelayedOutput final : public RecordSink {
 public:
  DelayedOutput(RecordOutput& output, std::uint32_t key_delay_us)
      : output_(output), key_delay_us_(key_delay_us) {}
  void put(const InputRecord& record) override { output_.put(record); }
  void between_keys() override {
    if (key_delay_us_ == 0 || failed_) return;
    failed_ = !output_.flush();
    pause_microseconds(key_delay_us_);
  }
  bool flush() { return !failed_ && output_.flush(); }

 private:
  RecordOutput& output_;
  std::uint32_t key_delay_us_;
  bool failed_ = false;
};

int filter(MachineImage& image, const RecordKey& record_key, std::uint32_t key_delay_us) {
  // The bells of the recording go nowhere: a filter has no sound.
  KeyRecorder recorder(image, record_key, locked_store(image));
  KeyTranslator translator(
      image, [&image] { return image.control_program_process().has_value(); }, &recorder);
  RecordInput input;
  RecordOutput output;
  DelayedOutput sink(output, key_delay_us);
  EvdevFilter filter(translator, sink);
  std::vector<InputRecord> records;
  for (;;) {
    records.clear();
    const RecordInput::Got got = input.next(records);
    for (const InputRecord& record : records) filter.feed(record);
    if (got != RecordInput::Got::records) filter.finish();
    if (!sink.flush()) {
      std::fprintf(stderr, "farlim evdev: standard output: %s\n", cause(output.error()).c_str());
      return 1;
    }
    switch (got) {
      case RecordInput::Got::records:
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

}  // namespace

int run_evdev_engine(const RecordKey& record_key, std::uint32_t key_delay_us) {
  end_runs_at_next_wait();
  try {
    const std::string path = default_machine_path();
    give_up_root_for(path);
    MachineImage image(path, MachineImage::Mode::create_if_absent, false,
                       MachineImage::FinalLink::refused);
    ensure_engine(image);
    const EngineServing serving(path);
    return filter(image, record_key, key_delay_us);
  } catch (const HostError& error) {
    std::fprintf(stderr, "farlim evdev: %s\n", error.what());
    return 2;
  }
}

}  // namespace farlim
