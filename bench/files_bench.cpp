// Save, load and merge on the engine's largest definition area (farlim --free-words at its
// maximum), for files from 1 KB up to the largest that the area takes: each should cost in
// proportion to the file. Then the whole-process time of "farlim1 FILE /l" against cp of the
// same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/quiet_run.h"
#include "engine/definition_area.h"
#include "resident/engine_loader.h"
#include "files/load.h"
#include "files/merge.h"
#include "files/save.h"
#include "platform/machine/host_platform.h"
#include "platform/machine/placement.h"
#include "tests/support/key_files.h"

extern char** environ;

namespace farlim {
namespace {

using testing::Bytes;

// A file of about `size` bytes with up to 128 definitions of equal length.
Bytes spread_file(std::size_t size) {
  const std::size_t portion_words = (size - kSlotTableEnd) / 2;
  const std::size_t keys = std::min<std::size_t>(128, portion_words / 2);
  std::vector<std::pair<KeyWord, testing::Definition>> definitions;
  for (std::size_t i = 0; i < keys; ++i) {
    const std::size_t words = portion_words / keys - 1 + (i == 0 ? portion_words % keys : 0);
    definitions.push_back({static_cast<KeyWord>(0x21 + i), testing::Definition(words, 0x1E61)});
  }
  return testing::key_file(definitions);
}

// A machine in a temporary directory with the engine's largest area, and the host platform
// over it, its keyboard and screen on /dev/null.
class BenchMachine {
 public:
  BenchMachine() {
    char pattern[] = "/tmp/farlim-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    {
      MachineImage image(image_path(), MachineImage::Mode::create_if_absent, false);
      load_engine(image, placement::kMaxFreeWords);
    }
    null_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  ~BenchMachine() {
    host_.reset();
    ::close(null_);
    std::filesystem::remove_all(dir_);
  }

  std::string image_path() const { return (dir_ / "machine").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  // The host platform with "NAME" in the engine's FCB, as "/l" would leave it.
  HostPlatform& host(const std::string& name) {
    HostConfig config;
    config.machine_path = image_path();
    config.arguments = {name, "/l"};
    config.input_fd = null_;
    config.output_fd = null_;
    config.drives['C'] = dir_.string();
    host_.reset();
    host_ = std::make_unique<HostPlatform>(config);
    for (Offset at = 0x5C; at < 0x7C; ++at)
      host_->write_byte(placement::kEnginePsp, at, host_->read_byte(host_->psp_segment(), at));
    return *host_;
  }
  EngineBlock block() { return EngineBlock(*host_, placement::kEngineSegment); }
  void clear() {
    EngineBlock engine = block();
    engine.set_word(engine_field::free_words, engine.default_free_words());
    clear_definitions(engine);
  }

 private:
  std::filesystem::path dir_;
  int null_ = -1;
  std::unique_ptr<HostPlatform> host_;
};

// File sizes: 1 KB, 4 KB, 16 KB and the largest file that the largest area takes.
void sizes(benchmark::internal::Benchmark* b) {
  const std::int64_t largest = 0xFFFE - 4;
  for (std::int64_t size : {std::int64_t{1024}, std::int64_t{4096}, std::int64_t{16384}, largest})
    b->Arg(size);
  b->Complexity(benchmark::oN);
}

void report(benchmark::State& state, std::size_t bytes) {
  state.SetComplexityN(static_cast<std::int64_t>(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_Load(benchmark::State& state) {
  BenchMachine machine;
  const Bytes file = spread_file(static_cast<std::size_t>(state.range(0)));
  testing::write_file(machine.dir() / "keys", file);
  HostPlatform& host = machine.host("keys");
  DialogState dialog;
  for (auto _ : state)
    load_definitions(host, machine.block(), dialog, RequestMode::command_line);
  if (machine.block().data_end() != file.size()) state.SkipWithError("the load failed");
  report(state, file.size());
}
BENCHMARK(BM_Load)->Apply(sizes);

void BM_Save(benchmark::State& state) {
  BenchMachine machine;
  const Bytes file = spread_file(static_cast<std::size_t>(state.range(0)));
  testing::write_file(machine.dir() / "keys", file);
  HostPlatform& host = machine.host("keys");
  DialogState dialog;
  load_definitions(host, machine.block(), dialog, RequestMode::command_line);
  for (auto _ : state)
    save_definitions(host, machine.block(), dialog, RequestMode::command_line,
                     host.image_segment());
  if (testing::read_file(machine.dir() / "keys") != file) state.SkipWithError("the save differs");
  report(state, file.size());
}
BENCHMARK(BM_Save)->Apply(sizes);

void BM_MergeReplacing(benchmark::State& state) {
  BenchMachine machine;
  const Bytes file = spread_file(static_cast<std::size_t>(state.range(0)));
  testing::write_file(machine.dir() / "keys", file);
  HostPlatform& host = machine.host("keys");
  DialogState dialog;
  for (auto _ : state) {
    state.PauseTiming();
    machine.clear();
    state.ResumeTiming();
    merge_definitions(host, machine.block(), dialog, RequestMode::command_line_replace);
  }
  if (machine.block().data_end() != file.size()) state.SkipWithError("the merge failed");
  report(state, file.size());
}
BENCHMARK(BM_MergeReplacing)->Apply(sizes);

// One program run from start to exit, with its output on /dev/null.
void spawn_and_wait(const std::vector<std::string>& arguments, const std::filesystem::path& dir,
                    const std::string& machine) {
  benchmarks::run_quietly(arguments, benchmarks::environment_with({"FARLIM_MACHINE=" + machine}),
                          dir.string());
}

// The whole process of "farlim1 keys /l" on the largest file, and of "cp keys copy".
void BM_ProcessLoad(benchmark::State& state) {
  BenchMachine machine;
  const Bytes file = spread_file(0xFFFE - 4);
  testing::write_file(machine.dir() / "keys", file);
  for (auto _ : state)
    spawn_and_wait({FARLIM1_PATH, "keys", "/l"}, machine.dir(), machine.image_path());
  report(state, file.size());
}
BENCHMARK(BM_ProcessLoad)->UseRealTime();

// The same program doing next to nothing ("/t" switches the engine's status): its start and end.
void BM_ProcessToggle(benchmark::State& state) {
  BenchMachine machine;
  for (auto _ : state) spawn_and_wait({FARLIM1_PATH, "/t"}, machine.dir(), machine.image_path());
}
BENCHMARK(BM_ProcessToggle)->UseRealTime();

void BM_ProcessCopy(benchmark::State& state) {
  BenchMachine machine;
  const Bytes file = spread_file(0xFFFE - 4);
  testing::write_file(machine.dir() / "keys", file);
  for (auto _ : state)
    spawn_and_wait({"/bin/cp", "keys", "copy"}, machine.dir(), machine.image_path());
  report(state, file.size());
}
BENCHMARK(BM_ProcessCopy)->UseRealTime();

}  // namespace
}  // namespace farlim
