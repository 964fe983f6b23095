// What a whole command-line run of farlim1 costs next to starting the smallest program: each
// iteration starts "farlim1 /t" twice (so the engine ends as it began), or /bin/true twice.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

#include "bench/quiet_run.h"

namespace {

// A machine image with the engine loaded, in a directory of its own for the whole run.
class Machine {
 public:
  Machine() {
    char pattern[] = "/tmp/farlim-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    dir_ = pattern;
    setting_ = "FARLIM_MACHINE=" + (dir_ / "machine").string();
    if (run({FARLIM_PATH}) != 0) std::abort();
  }
  ~Machine() { std::filesystem::remove_all(dir_); }

  // Starts the program with its output and input on /dev/null and waits for its exit status.
  int run(std::vector<std::string> arguments) const {
    return farlim::benchmarks::run_quietly(std::move(arguments), farlim::benchmarks::environment_with({setting_}));
  }

 private:
  std::filesystem::path dir_;
  std::string setting_;
};

const Machine& machine() {
  static const Machine instance;
  return instance;
}

void BM_Farlim1SwitchTwice(benchmark::State& state) {
  for (auto _ : state) {
    if (machine().run({FARLIM1_PATH, "/t"}) != 0 || machine().run({FARLIM1_PATH, "/t"}) != 0)
      state.SkipWithError("farlim1 /t failed");
  }
}
BENCHMARK(BM_Farlim1SwitchTwice)->Unit(benchmark::kMicrosecond);

void BM_Farlim1Clear(benchmark::State& state) {
  for (auto _ : state)
    if (machine().run({FARLIM1_PATH, "/c"}) != 0) state.SkipWithError("farlim1 /c failed");
}
BENCHMARK(BM_Farlim1Clear)->Unit(benchmark::kMicrosecond);

void BM_TrueTwice(benchmark::State& state) {
  for (auto _ : state)
    if (machine().run({"/bin/true"}) != 0 || machine().run({"/bin/true"}) != 0)
      state.SkipWithError("/bin/true failed");
}
BENCHMARK(BM_TrueTwice)->Unit(benchmark::kMicrosecond);

void BM_True(benchmark::State& state) {
  for (auto _ : state)
    if (machine().run({"/bin/true"}) != 0) state.SkipWithError("/bin/true failed");
}
BENCHMARK(BM_True)->Unit(benchmark::kMicrosecond);

}  // namespace
