// farlim x11 beside xdotool, on a server of the benchmark's own (Xvfb) with an xterm whose cat
// writes what reaches it into a file: a 2,000-key definition typed with --key-delay=0 against
// `xdotool type --delay 0` of the same text, each timed until its last byte is in the file
// (counter intact: the bytes came whole and in order), and the time from a key pressed (XTest,
// from this process) to its first byte in the file, for a key the engine replaces and for one it
// leaves alone.
//
// One run on a VM of 15 cores shared with other work: the 2,000 keys in 42-56 ms by farlim x11
// (35,000-48,000 keys a second), 320-380 ms by xdotool type (5,200-6,300), both whole and in
// order; a replaced key 150-170 us to its first byte (99th percentile 0.3-0.5 ms), a passed one
// 55-65 us (0.07-0.09 ms). Each text time includes starting xdotool, which sends the key F1 or
// the text.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/quiet_run.h"
#include "tests/support/x_display.h"

namespace {

using Clock = std::chrono::steady_clock;
using farlim::testing::CatTerminal;
using farlim::testing::RunningProgram;
using farlim::testing::XServer;

constexpr std::size_t kDefinitionKeys = 2000;
constexpr int kLatencyKeys = 200;

// Letters, digits and blanks, 2,000 of them, the same on every run.
std::string definition_text() {
  const std::string keys = "abcdefghijklmnopqrstuvwxyz0123456789 ";
  std::mt19937 random(2000);
  std::string text;
  for (std::size_t i = 0; i < kDefinitionKeys; ++i) text += keys[random() % keys.size()];
  return text;
}

// One display with its xterm, and farlim x11 serving it with F1 (the long text) and F2 ("x")
// defined, made once for the run.
class Desk {
 public:
  static Desk& get() {
    static Desk desk;
    return desk;
  }
  bool ready() const { return ready_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& text() const { return text_; }

  std::size_t typed_size() const {
    struct stat status {};
    return ::stat(output_.c_str(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
  }
  std::string typed() const { return RunningProgram::read_file(output_); }

  // Sleeps until the file holds at least `size` bytes (or 10 s have passed).
  bool wait_for(std::size_t size) const {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (typed_size() < size) {
      if (Clock::now() > until) return false;
      char buffer[4096];
      pollfd readable{watch_, POLLIN, 0};
      if (::poll(&readable, 1, 100) > 0) (void)!::read(watch_, buffer, sizeof buffer);
    }
    return true;
  }

  void xdotool(const std::vector<std::string>& arguments) {
    terminal_->xdotool(arguments, directory_);
  }
  // A key pressed and released as the keyboard would, from this process's connection.
  void press(KeySym keysym) {
    const unsigned code = XKeysymToKeycode(display_, keysym);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XFlush(display_);
  }

 private:
  Desk() {
    char pattern[] = "/tmp/farlim-x11-bench-XXXXXX";
    directory_ = ::mkdtemp(pattern);
    server_ = std::make_unique<XServer>();
    if (!server_->started()) {
      why_not_ = server_->why_not();
      return;
    }
    text_ = definition_text();
    const std::string image = (directory_ / "machine").string();
    const std::vector<std::string> environment = farlim::benchmarks::environment_with(
        {"FARLIM_MACHINE=" + image, "FARLIM_DRIVE_X=" + directory_.string(),
         "DISPLAY=" + server_->name()});
    { std::ofstream(directory_ / "bench.keys") << "F1 = \"" << text_ << "\"\nF2 = \"x\"\n"; }
    farlim::benchmarks::run_quietly({FARLIM_PATH}, environment);
    farlim::benchmarks::run_quietly({FARLIM_KEYS_PATH, "compile", (directory_ / "bench.keys").string(),
                                     "-o", (directory_ / "BENCH.KDF").string()},
                                    environment);
    farlim::benchmarks::run_quietly({FARLIM1_PATH, "X:BENCH.KDF", "/l"}, environment);
    output_ = directory_ / "typed";
    terminal_ = std::make_unique<CatTerminal>(server_->name(), output_, directory_);
    engine_ = std::make_unique<RunningProgram>(
        FARLIM_PATH, std::vector<std::string>{"x11", "--key-delay=0"},
        std::vector<std::string>{"FARLIM_MACHINE=" + image, "DISPLAY=" + server_->name()},
        directory_);
    farlim::testing::eventually(
        [&] { return engine_->err_so_far().find("serves display") != std::string::npos; });
    display_ = XOpenDisplay(server_->name().c_str());
    watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(watch_, output_.c_str(), IN_MODIFY);
    ready_ = terminal_->ready() && display_;
    if (!ready_) why_not_ = "the xterm or farlim x11 did not start";
  }

  ~Desk() {
    if (display_) XCloseDisplay(display_);
    engine_.reset();
    terminal_.reset();
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  std::filesystem::path directory_;
  std::filesystem::path output_;
  std::unique_ptr<XServer> server_;
  std::unique_ptr<CatTerminal> terminal_;
  std::unique_ptr<RunningProgram> engine_;
  Display* display_ = nullptr;
  int watch_ = -1;
  std::string text_;
  bool ready_ = false;
  std::string why_not_;
};

// The whole text typed by `type`, timed until its last byte is in cat's file.
template <class Type>
void time_text(benchmark::State& state, Type type) {
  Desk& desk = Desk::get();
  if (!desk.ready()) {
    state.SkipWithError(desk.why_not().c_str());
    return;
  }
  bool intact = true;
  for (auto _ : state) {
    const std::size_t before = desk.typed_size();
    const auto start = Clock::now();
    type(desk);
    if (!desk.wait_for(before + kDefinitionKeys)) {
      state.SkipWithError("the text did not arrive");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    intact = intact && desk.typed().substr(before) == desk.text();
  }
  state.counters["intact"] = intact;
  state.counters["keys_per_s"] = benchmark::Counter(
      static_cast<double>(kDefinitionKeys) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void X11DefinitionFarlim(benchmark::State& state) {
  time_text(state, [](Desk& desk) { desk.xdotool({"key", "F1"}); });
}
void X11DefinitionXdotoolType(benchmark::State& state) {
  time_text(state, [](Desk& desk) { desk.xdotool({"type", "--delay", "0", desk.text()}); });
}

// Key pressed to first byte in the file, kLatencyKeys times: median and 99th percentile.
void time_key(benchmark::State& state, KeySym keysym) {
  Desk& desk = Desk::get();
  if (!desk.ready()) {
    state.SkipWithError(desk.why_not().c_str());
    return;
  }
  std::vector<double> microseconds;
  for (auto _ : state) {
    for (int i = 0; i < kLatencyKeys; ++i) {
      const std::size_t before = desk.typed_size();
      const auto start = Clock::now();
      desk.press(keysym);
      if (!desk.wait_for(before + 1)) {
        state.SkipWithError("the key did not arrive");
        return;
      }
      microseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::sort(microseconds.begin(), microseconds.end());
  state.counters["median_us"] = microseconds[microseconds.size() / 2];
  state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
}

void X11KeyReplaced(benchmark::State& state) { time_key(state, XK_F2); }
void X11KeyPassed(benchmark::State& state) { time_key(state, XK_q); }

BENCHMARK(X11DefinitionFarlim)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(X11DefinitionXdotoolType)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(X11KeyReplaced)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(X11KeyPassed)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
