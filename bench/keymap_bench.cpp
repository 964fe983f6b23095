// The user's keyboard layout: what it costs at start to choose a layout, compile its keymap with
// libxkbcommon and walk it into the typing table, per layout; and what reading one key record
// through the keymap's state costs, beside today's US reading (the shift tracker and the PC
// keyboard's table), in the same run.
//
// One run on a VM of 15 cores shared with other work (means of three repetitions): the start
// 3.3 ms for us, 4.3 ms for de, 3.8 ms for us,ru (of which the table, dead keys included, 0.10 ms
// for us and 0.75 ms for de; the rest is xkbcommon's compiling and the compose table); a key
// record of typing through the de keymap's state 5.8 ns, against 6.1 ns for the US table: the
// keys that change nothing pass the xkb_state by, and what each key gives is kept per state.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keymap/keymap.h"
#include "platform/keymap/layout_choice.h"
#include "platform/pc/layout_keyboard.h"
#include "platform/pc/pc_keyboard.h"
#include "platform/pc/us_keyboard.h"
#include "resident/key_translator.h"

namespace {

using namespace farlim;

// No XKB_DEFAULT_ variable and no configuration file: the option alone names the layout.
std::optional<std::string> no_environment(std::string_view name) {
  if (name == "FARLIM_KEYBOARD_CONFIG") return "/nonexistent/keyboard";
  return std::nullopt;
}

void BM_KeymapStart(benchmark::State& state, const char* layout) {
  for (auto _ : state) {
    const keymap::LayoutChoice choice =
        keymap::choose_layout(std::string(layout), "--layout", no_environment);
    const keymap::Keymap compiled(choice.names, "en_US.UTF-8");
    LayoutTable table = compiled.typing_table();
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK_CAPTURE(BM_KeymapStart, us, "us")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KeymapStart, de, "de")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KeymapStart, us_ru, "us,ru:grp:alt_shift_toggle")
    ->Unit(benchmark::kMillisecond);

void BM_KeymapTable(benchmark::State& state, const char* layout) {
  const keymap::Keymap compiled(keymap::parse_layout_option(layout), "en_US.UTF-8");
  for (auto _ : state) {
    LayoutTable table = compiled.typing_table();
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK_CAPTURE(BM_KeymapTable, us, "us")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KeymapTable, de, "de")->Unit(benchmark::kMillisecond);

// Typing as a keyboard sends it: each letter's press and release, Shift now and then; values
// 1 and 0.
struct Record {
  KeyCode key;
  std::int32_t value;
};
const std::vector<Record>& typing() {
  static const std::vector<Record> records = [] {
    std::vector<Record> all;
    const std::string_view text = "the quick brown fox jumps over the lazy dog ";
    for (std::size_t i = 0; i < 10'000; ++i) {
      const char c = text[i % text.size()];
      const KeyCode key = c == ' ' ? key_code::space : static_cast<KeyCode>(us_key_word(c) >> 8);
      const bool shifted = i % 17 == 0;
      if (shifted) all.push_back({key_code::left_shift, 1});
      all.push_back({key, 1});
      all.push_back({key, 0});
      if (shifted) all.push_back({key_code::left_shift, 0});
    }
    return all;
  }();
  return records;
}

// Each record through the keymap's state, and a press's word read through the layout.
void BM_KeyRecord_Layout(benchmark::State& state) {
  const keymap::Keymap compiled(keymap::parse_layout_option("de"), "en_US.UTF-8");
  keymap::KeymapState keys(compiled);
  for (auto _ : state)
    for (const Record& record : typing()) {
      const LayoutPress press = keys.feed(record.key, record.value);
      if (record.value != 0) benchmark::DoNotOptimize(layout_key_word(press));
    }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * typing().size()));
}
BENCHMARK(BM_KeyRecord_Layout)->Unit(benchmark::kMicrosecond);

// The same records as the US reading takes them today.
void BM_KeyRecord_Us(benchmark::State& state) {
  ShiftTracker shifts;
  for (auto _ : state)
    for (const Record& record : typing()) {
      const KeyEvent::Action action =
          record.value == 1 ? KeyEvent::Action::press : KeyEvent::Action::release;
      shifts.follow(record.key, action);
      if (record.value != 0) benchmark::DoNotOptimize(bios_key_word(record.key, shifts.state()));
    }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * typing().size()));
}
BENCHMARK(BM_KeyRecord_Us)->Unit(benchmark::kMicrosecond);

}  // namespace
