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
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    std::string setting = setting_;
    for (char** entry = environ; *entry; ++entry)
      if (std::string(*entry).rfind("FARLIM_", 0) != 0) envp.push_back(*entry);
    envp.push_back(setting.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
