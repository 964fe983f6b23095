// `farlim run` beside the programs a user would compare it with: script(1), which also stands a
// pseudo-terminal between the user and a command, and cat on a bare pseudo-terminal. Each runs as
// from a terminal emulator: this benchmark holds the master of a pseudo-terminal (the user's
// terminal), the program has the slave as its controlling terminal and standard input, output
// and error, and TERM=xterm-256color. Measured: the time from a key written until its echo
// comes back, the rate at which `cat FILE` reaches the user, and the processor time of a
// session left alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

#include "bench/quiet_run.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Keys timed per latency benchmark, and keys on a line before Enter passes it to cat.
constexpr int kKeys = 10'000;
constexpr int kLineKeys = 64;
// The text that cat writes in the throughput benchmarks.
constexpr std::size_t kFileBytes = 256u << 20;
// How long an idle session is left alone.
constexpr auto kIdle = 10s;
// Longer than any answer should take: a session that does not answer fails its benchmark
// instead of hanging the run.
constexpr int kAnswerTimeoutMs = 5'000;
// The window of the user's terminal.
constexpr winsize kWindow = {25, 80, 0, 0};

// A temporary directory for the whole run: a machine image with the engine loaded and a few
// definitions in place (b types a; the keys timed otherwise, a and Enter, have none), and the
// text for cat, made when first asked for.
class Workspace {
 public:
  Workspace() {
    char pattern[] = "/tmp/farlim-session-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    dir_ = pattern;
    std::ofstream(dir_ / "keys.txt") << "F1 = \"dir /w\" CR\n"
                                        "F2 = \"cd ..\" CR\n"
                                        "~D = \"Dear Sir or Madam,\" CR\n"
                                        "^F1 = ^[ \"cls\" CR\n"
                                        "b = a\n";
    if (run({FARLIM_PATH}) != 0 ||
        run({FARLIM_KEYS_PATH, "compile", "keys.txt", "-o", "BENCH.KEY"}) != 0 ||
        run({FARLIM1_PATH, "BENCH.KEY", "/l"}) != 0) {
      std::fprintf(stderr, "session_bench: cannot set up the machine in %s\n", dir_.c_str());
      std::abort();
    }
  }
  ~Workspace() { std::filesystem::remove_all(dir_); }

  const std::filesystem::path& dir() const { return dir_; }
  std::string machine() const { return (dir_ / "machine").string(); }

  // Random printable text in lines of 0 to 119 characters; the count of its newlines too.
  const std::string& text_file() {
    if (text_path_.empty()) make_text();
    return text_path_;
  }
  std::size_t text_newlines() {
    text_file();
    return newlines_;
  }

  // The program in the workspace, its standard streams on /dev/null; its exit status.
  int run(std::vector<std::string> arguments) const {
    return farlim::benchmarks::run_quietly(std::move(arguments), environment(), dir_.string());
  }

  // This process's environment without FARLIM_ settings (a run inside a farlim session too),
  // with the workspace's machine and the terminal type of the user's terminal.
  std::vector<std::string> environment() const {
    std::vector<std::string> settings;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view setting = *entry;
      if (setting.starts_with("FARLIM_") || setting.starts_with("TERM=") ||
          setting.starts_with("SHELL="))
        continue;
      settings.emplace_back(setting);
    }
    settings.push_back("FARLIM_MACHINE=" + machine());
    settings.push_back("TERM=xterm-256color");
    settings.push_back("SHELL=/bin/sh");  // what script runs its -c command with
    return settings;
  }

 private:
  void make_text() {
    std::string text(kFileBytes, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    const auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t line = std::min<std::size_t>(next() % 120, text.size() - at - 1);
      for (std::size_t i = 0; i < line; ++i)
        text[at + i] = static_cast<char>(' ' + next() % 95);
      at += line;
      text[at++] = '\n';
      ++newlines_;
    }
    // Synced: its write-back would otherwise compete with the first runs that read it.
    const std::string path = (dir_ / "text").string();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fsync(fd) != 0 || close(fd) != 0) {
      std::fprintf(stderr, "session_bench: cannot write %s: %s\n", path.c_str(),
                   std::strerror(errno));
      std::abort();
    }
    text_path_ = path;
  }

  std::filesystem::path dir_;
  std::string text_path_;
  std::size_t newlines_ = 0;
};

Workspace& workspace() {
  static Workspace instance;
  return instance;
}

// The programs compared. Those that stand between the user and cat put the user's terminal in
// raw mode; bare cat leaves it as it is.
enum class Peer { farlim_run, script, bare };

bool puts_terminal_raw(Peer peer) { return peer != Peer::bare; }

// The command line that runs cat (with its arguments) as the peer would.
std::vector<std::string> command_line(Peer peer, const std::vector<std::string>& cat) {
  switch (peer) {
    case Peer::farlim_run: {
      std::vector<std::string> line = {FARLIM_PATH, "run", "--"};
      line.insert(line.end(), cat.begin(), cat.end());
      return line;
    }
    case Peer::script: {
      std::string command;
      for (const std::string& word : cat) command += (command.empty() ? "" : " ") + word;
      return {"script", "-q", "-c", command, "/dev/null"};
    }
    case Peer::bare:
      return cat;
  }
  return {};
}

// The user's terminal: the master of a pseudo-terminal, with a program started on its slave as
// a terminal emulator starts a shell.
class UserTerminal {
 public:
  explicit UserTerminal(const std::vector<std::string>& command) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) fail("posix_openpt");
    ioctl(master_, TIOCSWINSZ, &kWindow);
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) fail("ptsname");
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) fail("open the slave");

    std::vector<std::string> arguments = command;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> settings = workspace().environment();
    std::vector<char*> envp;
    for (std::string& setting : settings) envp.push_back(setting.data());
    envp.push_back(nullptr);
    const char* const directory = workspace().dir().c_str();

    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      // Only async-signal-safe calls: the slave becomes the controlling terminal and the three
      // standard streams, as a terminal emulator's child does.
      if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) != 0 ||
          dup2(slave, 1) != 1 || dup2(slave, 2) != 2 || chdir(directory) != 0)
        _exit(126);
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    // The child holds the slave now: its end (and its children's) shows as EIO on the master.
    close(slave);
  }
  ~UserTerminal() {
    if (master_ >= 0) close(master_);  // hangs up the session
    if (pid_ > 0 && !reaped_) {
      for (int tries = 0; tries < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++tries)
        std::this_thread::sleep_for(10ms);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  UserTerminal(const UserTerminal&) = delete;
  UserTerminal& operator=(const UserTerminal&) = delete;

  pid_t pid() const { return pid_; }

  // Until the program has taken the user's terminal into raw mode (when it does) and written
  // nothing for a while.
  bool settle(Peer peer) {
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    if (puts_terminal_raw(peer)) {
      for (;;) {
        termios settings{};
        if (tcgetattr(master_, &settings) != 0) return false;
        if ((settings.c_lflag & (ICANON | ECHO)) == 0) break;
        if (Clock::now() > limit) return false;
        std::this_thread::sleep_for(1ms);
      }
    }
    char bytes[4096];
    while (wait_readable(200) > 0)
      if (read(master_, bytes, sizeof bytes) <= 0) return false;
    return true;
  }

  // Writes all of `bytes` as typed keys.
  bool type(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(master_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads exactly `expected` from the user's side; false (with what came in `got`) on any other
  // byte, end or silence.
  bool expect(std::string_view expected, std::string& got) {
    got.clear();
    char bytes[4096];
    while (got.size() < expected.size()) {
      if (wait_readable(kAnswerTimeoutMs) <= 0) return false;
      const ssize_t n = read(master_, bytes, std::min(sizeof bytes, expected.size() - got.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got.append(bytes, static_cast<std::size_t>(n));
      if (!expected.starts_with(got)) return false;
    }
    return true;
  }

  // Reads everything until no process holds the slave any more: the count of bytes.
  std::size_t read_to_end() {
    constexpr std::size_t kBufferBytes = 1u << 20;
    const std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
    std::size_t total = 0;
    for (;;) {
      const ssize_t n = read(master_, buffer.get(), kBufferBytes);
      if (n > 0) {
        total += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return total;  // EIO: the slave is closed by all
      }
    }
  }

  // Until the program has ended, leaving it unreaped (its /proc entry stays to be read).
  bool wait_ended() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
  }

  // The program's exit status once it has ended, or -1.
  int wait_exit() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int wait_readable(int timeout_ms) const {
    pollfd watch = {master_, POLLIN, 0};
    int ready;
    do ready = poll(&watch, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    return ready;
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "session_bench: %s: %s\n", what, std::strerror(errno));
    std::abort();
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const std::size_t index = std::min(
      samples.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(samples.size())));
  return samples[index];
}

// The processes on the machine now: the entries of /proc that are numbers.
int process_count() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++count;
  }
  return count;
}

// Processes that sleep until they are killed (or this process ends), as a busier machine has
// them. Made before the user's terminal, so that none holds its master.
class SleepingProcesses {
 public:
  explicit SleepingProcesses(int count) {
    const pid_t parent = getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(0);
        for (;;) pause();
      }
      if (pid < 0) break;
      pids_.push_back(pid);
    }
  }
  ~SleepingProcesses() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  SleepingProcesses(const SleepingProcesses&) = delete;
  SleepingProcesses& operator=(const SleepingProcesses&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// One key at a time until its echo is back; each iteration is one key, its manual time the key's
// round trip. Every kLineKeys keys Enter passes the line to cat, whose echo and copy of the line
// are read whole before the next key, untimed. `typed` is the key sent, `echoed` what the
// command's terminal echoes for it (the same key, or its definition). `more_processes` sleep
// meanwhile; `processes` counts all on the machine at the start.
void SessionLatency(benchmark::State& state, Peer peer, char typed, char echoed,
                    int more_processes) {
  const SleepingProcesses sleeping(more_processes);
  state.counters["processes"] = process_count();
  UserTerminal terminal(command_line(peer, {"cat"}));
  const std::string key(1, typed), echo(1, echoed);
  const std::string line_end = "\r\n" + std::string(kLineKeys, echoed) + "\r\n";
  std::string got;
  const auto warm_up = [&] {
    for (int i = 0; i < kLineKeys; ++i)
      if (!terminal.type(key) || !terminal.expect(echo, got)) return false;
    return terminal.type("\r") && terminal.expect(line_end, got);
  };
  if (!terminal.settle(peer) || !warm_up()) {
    state.SkipWithError(("the session did not echo the key; got \"" + got + "\"").c_str());
    return;
  }
  std::vector<double> microseconds;
  microseconds.reserve(kKeys);
  int column = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!terminal.type(key) || !terminal.expect(echo, got)) {
      state.SkipWithError(("wrong or no echo: \"" + got + "\"").c_str());
      break;
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    microseconds.push_back(took.count() * 1e6);
    if (++column == kLineKeys) {
      column = 0;
      if (!terminal.type("\r") || !terminal.expect(line_end, got)) {
        state.SkipWithError(("wrong or no line from cat: \"" + got + "\"").c_str());
        break;
      }
    }
  }
  if (microseconds.empty()) return;
  state.counters["median_us"] = percentile(microseconds, 0.5);
  state.counters["p99_us"] = percentile(microseconds, 0.99);
}

// User and system time of a process, in clock ticks, and its context switches.
struct ProcessUse {
  long ticks = 0;
  long switches = 0;
};

double tick_ms() { return 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)); }

// Also of a process that has ended and is not yet reaped.
std::optional<ProcessUse> process_use(pid_t pid) {
  ProcessUse use;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  // From the state (field 3) on: utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number)
    if (number >= 14) use.ticks += std::stol(field);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, text))
    if (text.find("ctxt_switches:") != std::string::npos)
      use.switches += std::stol(text.substr(text.find(':') + 1));
  return use;
}

// `cat FILE` through the peer, from its start until all its output has reached the user's side
// and it has exited. Output processing gives each newline a carriage return, once, in the
// terminal that cat writes to; the bytes received must be exactly that. cpu_ms: the processor time of the program started on the terminal
// (farlim run, script, or bare cat itself) in one run, cat under it not counted.
void SessionThroughput(benchmark::State& state, Peer peer) {
  Workspace& work = workspace();
  const std::string file = work.text_file();
  const std::size_t expected = kFileBytes + work.text_newlines();
  std::size_t received = 0;
  double seconds = 0;
  long ticks = 0;  // of the program started on the terminal, not of cat under it
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    UserTerminal terminal(command_line(peer, {"cat", file}));
    const std::size_t bytes = terminal.read_to_end();
    const bool ended = terminal.wait_ended();
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    seconds += took.count();
    received += bytes;
    if (const std::optional<ProcessUse> use = ended ? process_use(terminal.pid()) : std::nullopt)
      ticks += use->ticks;
    const int status = terminal.wait_exit();
    if (status != 0 || bytes != expected) {
      state.SkipWithError(("exit status " + std::to_string(status) + ", " +
                           std::to_string(bytes) + " bytes of " + std::to_string(expected))
                              .c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(received));
  state.counters["bytes_received"] =
      benchmark::Counter(static_cast<double>(received), benchmark::Counter::kAvgIterations);
  state.counters["file_bytes"] = static_cast<double>(kFileBytes);
  if (seconds > 0) state.counters["MB_per_s"] = static_cast<double>(received) / 1e6 / seconds;
  state.counters["cpu_ms"] = benchmark::Counter(static_cast<double>(ticks) * tick_ms(),
                                                benchmark::Counter::kAvgIterations);
}

// The peer started with cat, settled, then left alone for kIdle; the processor time and the
// context switches of the program started on the terminal (farlim run, script, or cat) meanwhile.
void SessionIdle(benchmark::State& state, Peer peer) {
  for (auto _ : state) {
    UserTerminal terminal(command_line(peer, {"cat"}));
    if (!terminal.settle(peer)) {
      state.SkipWithError("the session did not settle");
      break;
    }
    const std::optional<ProcessUse> before = process_use(terminal.pid());
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(kIdle);
    const std::optional<ProcessUse> after = process_use(terminal.pid());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!before || !after) {
      state.SkipWithError("the session ended while idle");
      break;
    }
    state.counters["cpu_ms"] = static_cast<double>(after->ticks - before->ticks) * tick_ms();
    state.counters["switches"] = static_cast<double>(after->switches - before->switches);
  }
}

// Each benchmark's run: 10,000 keys; three cats of the file; one idle time.
void each_key(benchmark::internal::Benchmark* run) {
  run->Iterations(kKeys)->UseManualTime()->Unit(benchmark::kMicrosecond);
}
void each_cat(benchmark::internal::Benchmark* run) {
  run->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
}
void once(benchmark::internal::Benchmark* run) {
  run->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
}

// a has no definition; b is defined as a.
BENCHMARK_CAPTURE(SessionLatency, FarlimRun, Peer::farlim_run, 'a', 'a', 0)->Apply(each_key);
BENCHMARK_CAPTURE(SessionLatency, FarlimRunReplaced, Peer::farlim_run, 'b', 'a', 0)
    ->Apply(each_key);
// The check for a control program in the foreground, made for a replaced key, is to cost the
// same however many processes the machine runs: a replaced key beside a passed one, with 50 and
// with 5,000 more.
BENCHMARK_CAPTURE(SessionLatency, FarlimRun50MoreProcesses, Peer::farlim_run, 'a', 'a', 50)
    ->Apply(each_key);
BENCHMARK_CAPTURE(SessionLatency, FarlimRunReplaced50MoreProcesses, Peer::farlim_run, 'b', 'a', 50)
    ->Apply(each_key);
BENCHMARK_CAPTURE(SessionLatency, FarlimRun5000MoreProcesses, Peer::farlim_run, 'a', 'a', 5000)
    ->Apply(each_key);
BENCHMARK_CAPTURE(SessionLatency, FarlimRunReplaced5000MoreProcesses, Peer::farlim_run, 'b', 'a',
                  5000)
    ->Apply(each_key);
BENCHMARK_CAPTURE(SessionLatency, Script, Peer::script, 'a', 'a', 0)->Apply(each_key);
BENCHMARK_CAPTURE(SessionLatency, BareCat, Peer::bare, 'a', 'a', 0)->Apply(each_key);
BENCHMARK_CAPTURE(SessionThroughput, FarlimRun, Peer::farlim_run)->Apply(each_cat);
BENCHMARK_CAPTURE(SessionThroughput, Script, Peer::script)->Apply(each_cat);
BENCHMARK_CAPTURE(SessionThroughput, BareCat, Peer::bare)->Apply(each_cat);
BENCHMARK_CAPTURE(SessionIdle, FarlimRun, Peer::farlim_run)->Apply(once);
BENCHMARK_CAPTURE(SessionIdle, Script, Peer::script)->Apply(once);
BENCHMARK_CAPTURE(SessionIdle, BareCat, Peer::bare)->Apply(once);

}  // namespace
