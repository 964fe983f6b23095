// `farlim evdev` beside the floor of any pipe filter (cat) and a key filter users run in the same
// place (caps2esc of Debian's interception-caps2esc): each reads the same file of about a million
// keyboard records (typing of letters, Shift now and then, nothing that has a definition) and
// writes to /dev/null; the cost of a replaced key, against a key that passes; and how soon
// SIGTERM ends a long typing.
//
// One run on a VM of 15 cores shared with other work (three repetitions, means): farlim evdev
// 20.7 ms for the 1,000,002 records (49 million a second), cat 1.65 ms (608 million), caps2esc
// 522 ms (1.9 million); a replaced F1 ("dir" and Enter: 16 key records and their reports out)
// 0.87 us of the run per key, against 0.28 us for a key that passes; SIGTERM 50 ms into the
// typing of a 3,900-key definition held with 1,365 repeats queued, 0.50 ms to the exit, with
// 4.4 MB resident.
//
// Through the keyboard layout, in the process (no pipe), the same run: the typing's 1,000,002
// records 10.6 ms through the PC's US table, 10.6 ms through the layout us (1.00x), 10.5 ms
// through de; a replaced F1 232 ns a key by the US table, 332 ns by the layout; the start of
// a layout 3.0 ms (us) to 4.0 ms (de); the whole process 22-27 ms with --layout=us.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/quiet_run.h"
#include "engine/definition_area.h"
#include "engine/engine_block.h"
#include "platform/input_events/input_record.h"
#include "platform/machine/machine_image.h"
#include "platform/machine/placement.h"
#include "platform/pc/pc_keyboard.h"
#include "platform/pc/us_keyboard.h"
#include "resident/engine_loader.h"
#include "resident/evdev_filter.h"
#include "resident/evdev_keyboard.h"
#include "resident/evdev_layout_keyboard.h"
#include "resident/key_translator.h"

namespace {

using namespace farlim;

constexpr const char* kCaps2esc = "/usr/bin/caps2esc";
constexpr std::size_t kTypingReports = 333'334;  // three records each: 1,000,002 records
constexpr std::size_t kTaps = 10'000;
constexpr std::size_t kLongDefinitionKeys = 3'900;
constexpr std::size_t kHeldRepeats = 1'365;  // with their reports and the press, 2,733 records

void put(std::string& bytes, std::int64_t microsecond, std::uint16_t type, std::uint16_t code,
         std::int32_t value) {
  const std::int64_t seconds = 1000 + microsecond / 1'000'000, micro = microsecond % 1'000'000;
  char record[kInputRecordBytes];
  std::memcpy(record, &seconds, 8);
  std::memcpy(record + 8, &micro, 8);
  std::memcpy(record + 16, &type, 2);
  std::memcpy(record + 18, &code, 2);
  std::memcpy(record + 20, &value, 4);
  bytes.append(record, sizeof record);
}

// A key's report as a keyboard sends it: MSC_SCAN, the key, SYN_REPORT.
void report(std::string& bytes, std::int64_t& microsecond, KeyCode key, std::int32_t value) {
  put(bytes, microsecond, evdev::kMiscellaneous, evdev::kScanCode, 0x70000 + key);
  put(bytes, microsecond, evdev::kKey, key, value);
  put(bytes, microsecond, evdev::kSynchronize, evdev::kReport, 0);
  microsecond += 5'000;
}

// A machine image with F1 defined as "dir" and Enter, and the streams, in a directory of its own
// for the whole run.
class Streams {
 public:
  Streams() {
    char pattern[] = "/tmp/farlim-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    dir_ = pattern;
    {
      MachineImage image(machine(), MachineImage::Mode::create_if_absent, false);
      load_engine(image, placement::kMaxFreeWords);
      EngineBlock block(image, placement::kEngineSegment);
      const KeyWord dir[] = {us_key_word('d'), us_key_word('i'), us_key_word('r'), 0x1C0D};
      if (!store_definition(block, 0x3B00, dir)) std::abort();
      std::vector<KeyWord> long_definition(kLongDefinitionKeys);
      for (std::size_t i = 0; i < long_definition.size(); ++i)
        long_definition[i] = us_key_word(i % 2 == 0 ? 'a' : 'b');
      if (!store_definition(block, 0x3F00, long_definition)) std::abort();  // F5
    }
    std::string typing;
    std::int64_t microsecond = 0;
    const std::string_view text = "the quick brown fox jumps over the lazy dog ";
    for (std::size_t i = 0; typing.size() < kTypingReports * 3 * kInputRecordBytes; ++i) {
      const char c = text[i % text.size()];
      const KeyCode key = c == ' ' ? key_code::space : us_key_word(c) >> 8;
      const bool shifted = i % 17 == 0;
      if (shifted) report(typing, microsecond, key_code::left_shift, 1);
      report(typing, microsecond, key, 1);
      report(typing, microsecond, key, 0);
      if (shifted) report(typing, microsecond, key_code::left_shift, 0);
    }
    typing.resize(kTypingReports * 3 * kInputRecordBytes);
    write("typing", typing);
    for (const KeyCode key : {key_code::f1, static_cast<KeyCode>(key_code::f1 + 1)}) {
      std::string taps;
      microsecond = 0;
      for (std::size_t i = 0; i < kTaps; ++i) {
        report(taps, microsecond, key, 1);
        report(taps, microsecond, key, 0);
      }
      write(key == key_code::f1 ? "f1" : "f2", taps);
    }
    // F5 held, its repeats queued up while the device behind was slow: a pipe's worth of them.
    const KeyCode f5 = key_code::f1 + 4;
    std::string held;
    microsecond = 0;
    report(held, microsecond, f5, 1);
    for (std::size_t i = 0; i < kHeldRepeats; ++i) {
      put(held, microsecond, evdev::kKey, f5, 2);
      put(held, microsecond, evdev::kSynchronize, evdev::kReport, 0);
    }
    write("held", held);
  }
  ~Streams() { std::filesystem::remove_all(dir_); }

  std::string machine() const { return (dir_ / "machine").string(); }
  std::string stream(const char* name) const { return (dir_ / name).string(); }

 private:
  void write(const char* name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::filesystem::path dir_;
};

const Streams& streams() {
  static const Streams instance;
  return instance;
}

// --user naming the user the benchmark runs as, which root must say.
std::string own_user_option() {
  const passwd* entry = getpwuid(geteuid());
  return std::string("--user=") + (entry ? entry->pw_name : "root");
}

std::vector<std::string> filter_environment() {
  return benchmarks::environment_with({"FARLIM_MACHINE=" + streams().machine()});
}

// Runs the filter with the stream as standard input and /dev/null as output; its exit status.
int filter(std::vector<std::string> arguments, const std::string& input) {
  return benchmarks::run_quietly(std::move(arguments), filter_environment(), {}, input);
}

// The largest resident memory of a running process so far, in kB (VmHWM of /proc/PID/status).
double peak_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

// Each iteration one whole run; the time is the wall clock's, the filter's work being another
// process's.
double run_filter(benchmark::State& state, const std::vector<std::string>& arguments,
                  const char* stream, std::size_t records) {
  const std::string input = streams().stream(stream);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (filter(arguments, input) != 0) state.SkipWithError("the filter failed");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["records_per_s"] = static_cast<double>(records * state.iterations()) / seconds;
  return seconds;
}

constexpr std::size_t kTypingRecords = kTypingReports * 3;

void BM_EvdevThroughput_Farlim(benchmark::State& state) {
  run_filter(state, {FARLIM_PATH, "evdev", own_user_option(), "--layout=us"}, "typing",
             kTypingRecords);
}
void BM_EvdevThroughput_FarlimDe(benchmark::State& state) {
  run_filter(state, {FARLIM_PATH, "evdev", own_user_option(), "--layout=de"}, "typing",
             kTypingRecords);
}
void BM_EvdevThroughput_Cat(benchmark::State& state) {
  run_filter(state, {"/bin/cat"}, "typing", kTypingRecords);
}
void BM_EvdevThroughput_Caps2esc(benchmark::State& state) {
  if (access(kCaps2esc, X_OK) != 0) {
    state.SkipWithError("caps2esc is not installed (Debian's interception-caps2esc)");
    return;
  }
  run_filter(state, {kCaps2esc}, "typing", kTypingRecords);
}

// Ten thousand presses of F1, each replaced by four keys (sixteen key records and their
// reports), against as many of F2, which passes; us_per_key is the whole run's share, start
// included: the difference of the two is what replacing costs.
void run_taps(benchmark::State& state, const char* stream, const char* layout = "--layout=us") {
  const double seconds =
      run_filter(state, {FARLIM_PATH, "evdev", own_user_option(), layout}, stream, kTaps * 6);
  state.counters["us_per_key"] = seconds * 1e6 / static_cast<double>(kTaps * state.iterations());
}
void BM_EvdevKey_Replaced(benchmark::State& state) { run_taps(state, "f1"); }
void BM_EvdevKey_ReplacedDe(benchmark::State& state) { run_taps(state, "f1", "--layout=de"); }
void BM_EvdevKey_Passed(benchmark::State& state) { run_taps(state, "f2"); }

// F5, defined as 3,900 keys, held with 1,365 repeats queued: typed whole, some 21 million key
// records. SIGTERM comes 50 ms into the typing: end_ms is the time from the signal to the
// filter's exit (status 0, every key released), peak_rss_mb its largest resident memory by then.
void BM_EvdevEnd_DuringALongTyping(benchmark::State& state) {
  double ending_seconds = 0, largest_kb = 0;
  for (auto _ : state) {
    const pid_t pid = benchmarks::start_quietly({FARLIM_PATH, "evdev", own_user_option()},
                                                filter_environment(), {},
                                                streams().stream("held"));
    if (pid < 0) {
      state.SkipWithError("the filter did not start");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    largest_kb = std::max(largest_kb, peak_kb(pid));
    const auto signalled = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ending_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the filter failed");
  }
  state.counters["end_ms"] = ending_seconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["peak_rss_mb"] = largest_kb / 1024;
}

// The filter's own work in this process, with no pipe: the same records through the PC's US
// table and through the layout's keyboard (us, and de), in the same run. records_per_s of the
// typing; s_per_key of the taps, a replaced F1 against a passed F2.
std::vector<InputRecord> records_in(const char* name) {
  std::ifstream in(streams().stream(name), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<InputRecord> records(bytes.size() / kInputRecordBytes);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const char* at = bytes.data() + i * kInputRecordBytes;
    std::memcpy(&records[i].seconds, at, 8);
    std::memcpy(&records[i].microseconds, at + 8, 8);
    std::memcpy(&records[i].type, at + 16, 2);
    std::memcpy(&records[i].code, at + 18, 2);
    std::memcpy(&records[i].value, at + 20, 4);
  }
  return records;
}

class CountingSink final : public RecordSink {
 public:
  void put(const InputRecord& record) override { count_ += record.value; }
  std::int64_t count() const { return count_; }

 private:
  std::int64_t count_ = 0;
};

// No XKB_DEFAULT_ variable and no configuration file: the option alone names the layout.
std::optional<std::string> no_variable(std::string_view name) {
  if (name == "FARLIM_KEYBOARD_CONFIG") return "/nonexistent/keyboard";
  return std::nullopt;
}

void filter_in_process(benchmark::State& state, EvdevKeyboard& keyboard, const char* stream,
                       std::size_t keys) {
  const std::vector<InputRecord> records = records_in(stream);
  MachineImage image(streams().machine(), MachineImage::Mode::read_existing, false);
  KeyTranslator translator(image, [] { return false; }, nullptr);
  CountingSink sink;
  EvdevFilter filter(translator, sink, keyboard);
  for (auto _ : state) {
    for (const InputRecord& record : records) filter.feed(record);
    filter.finish();
  }
  benchmark::DoNotOptimize(sink.count());
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["records_per_s"] = benchmark::Counter(
      static_cast<double>(records.size()) * iterations, benchmark::Counter::kIsRate);
  if (keys != 0)
    state.counters["s_per_key"] =
        benchmark::Counter(static_cast<double>(keys) * iterations,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EvdevFilter_UsTable(benchmark::State& state, const char* stream, std::size_t keys) {
  UsKeyboard keyboard;
  filter_in_process(state, keyboard, stream, keys);
}
void BM_EvdevFilter_Layout(benchmark::State& state, const char* layout, const char* stream,
                           std::size_t keys) {
  LayoutKeyboard keyboard(std::string(layout), "--layout", no_variable);
  filter_in_process(state, keyboard, stream, keys);
}

// The filter's start for a layout: the layout chosen, its keymap compiled, its typing table
// walked and its dead keys found.
void BM_EvdevLayout_Start(benchmark::State& state, const char* layout) {
  for (auto _ : state) {
    LayoutKeyboard keyboard(std::string(layout), "--layout", no_variable);
    benchmark::DoNotOptimize(keyboard.level3_key());
  }
}

BENCHMARK_CAPTURE(BM_EvdevFilter_UsTable, typing, "typing", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EvdevFilter_Layout, typing_us, "us", "typing", 0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EvdevFilter_Layout, typing_de, "de", "typing", 0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EvdevFilter_UsTable, replaced, "f1", kTaps)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EvdevFilter_Layout, replaced_us, "us", "f1", kTaps)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EvdevFilter_Layout, replaced_de, "de", "f1", kTaps)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EvdevFilter_UsTable, passed, "f2", kTaps)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EvdevFilter_Layout, passed_de, "de", "f2", kTaps)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EvdevLayout_Start, us, "us")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EvdevLayout_Start, de, "de")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EvdevLayout_Start, fr, "fr")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EvdevLayout_Start, us_ru, "us,ru:grp:alt_shift_toggle")
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_EvdevThroughput_Farlim)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvdevThroughput_FarlimDe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvdevThroughput_Cat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvdevThroughput_Caps2esc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvdevKey_Replaced)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvdevKey_ReplacedDe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvdevKey_Passed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvdevEnd_DuringALongTyping)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
