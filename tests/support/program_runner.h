// The built programs as a user runs them: a child process with its own environment, standard
// input from given bytes or from a pipe that the test keeps open, its output and status kept.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace farlim::testing {

struct ProgramResult {
  int status = -1;  // the exit status, or -1 when the program did not exit by itself
  std::string out;
  std::string err;
};

// Whether AddressSanitizer is built in. Its runtime tests memory through a pipe of its own and
// reserves much address space: under a low limit of descriptors or memory it reports faults
// that are not there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FARLIM_TEST_SANITIZED
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(FARLIM_TEST_SANITIZED)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// One started program, run in the directory `scratch`, where its standard output and error go
// to files: a name it writes relative to its working directory lands there, never in the
// directory the tests were started from.
class RunningProgram {
 public:
  // `environment` holds NAME=VALUE entries laid over this process's environment, from which
  // every FARLIM_ setting has been removed first; an entry NAME alone removes that variable.
  // With input_packets, each write_input() comes to the program in a read of its own.
  RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::filesystem::path& scratch,
                 bool input_packets = false) {
    ::signal(SIGPIPE, SIG_IGN);  // a program that ends before reading its input
    static int serial = 0;
    const std::string stem = "program-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    out_path_ = scratch / (stem + ".out");
    err_path_ = scratch / (stem + ".err");

    std::vector<std::string> strings{program};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    const std::size_t argument_count = strings.size();
    const auto overridden = [&](std::string_view entry) {
      const std::string_view name = entry.substr(0, entry.find('='));
      if (name.substr(0, 7) == "FARLIM_") return true;
      for (const std::string& given : environment)
        if (std::string_view(given).substr(0, given.find('=')) == name) return true;
      return false;
    };
    for (char** entry = environ; *entry; ++entry)
      if (!overridden(*entry)) strings.emplace_back(*entry);
    for (const std::string& given : environment)
      if (given.find('=') != std::string::npos) strings.push_back(given);
    std::vector<char*> argv, envp;
    for (std::size_t i = 0; i < strings.size(); ++i)
      (i < argument_count ? argv : envp).push_back(strings[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    int input[2];
    if (::pipe2(input, O_CLOEXEC | (input_packets ? O_DIRECT : 0)) != 0) std::abort();
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The signals that end a program at their default, as a shell's foreground job has them,
      // whatever this test process was started with (a background job ignores SIGINT).
      for (const int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
        ::signal(signal_number, SIG_DFL);
      if (::chdir(scratch.c_str()) != 0) ::_exit(126);
      ::dup2(input[0], 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(out);
    ::close(err);
    input_ = input[1];
  }
  ~RunningProgram() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_input();
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  // What it has written to standard error so far.
  std::string err_so_far() const { return read_file(err_path_); }

  void write_input(std::string_view bytes) {
    while (!bytes.empty() && input_ >= 0) {
      const ssize_t n = ::write(input_, bytes.data(), bytes.size());
      if (n <= 0) break;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // What it has written to its standard output so far.
  std::string output_so_far() const { return read_file(out_path_); }

  // Whether the program is still running (not yet exited).
  bool running() {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    reaped_ = true;
    status_ = status;
    return false;
  }

  // Ends its input, waits for it to exit and collects what it wrote.
  ProgramResult finish() {
    close_input();
    if (!reaped_) {
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    ProgramResult result;
    result.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    result.out = read_file(out_path_);
    result.err = read_file(err_path_);
    return result;
  }

  // Processor time used so far (user and system), in clock ticks, from /proc/PID/stat.
  long cpu_ticks() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int number = 3; fields >> field && number <= 15; ++number)
      if (number >= 14) ticks += std::stol(field);  // 14 utime, 15 stime
    return ticks;
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

// Runs a program to its end with `input` as the whole of its standard input.
inline ProgramResult run_program(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment,
                                 const std::filesystem::path& scratch, std::string_view input = {}) {
  RunningProgram running(program, arguments, environment, scratch);
  running.write_input(input);
  return running.finish();
}

// Whether the process is in a timed pause (nanosleep) now, as one waiting for a lock to be let
// go is, and not in poll, where a front end waits for input.
inline bool pausing(pid_t pid) {
  std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  call >> number;
  return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}
// Whether the kernel says what a process waits in, for pausing().
inline bool pauses_seen() { return std::ifstream("/proc/self/syscall").good(); }

// Waits up to `limit` for `condition`; true when it came.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace farlim::testing
