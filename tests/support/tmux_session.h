// A detached tmux session on a private server, for driving a program on a real terminal:
// start it at a size with a command and environment, type keys, read the pane, wait for text.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace farlim::testing {

// Runs argv (no shell) and returns what it wrote to standard output; status gets its exit status.
inline std::string run_capturing(const std::vector<std::string>& argv, int* status = nullptr) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    output.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  int wait_status = 0;
  ::waitpid(child, &wait_status, 0);
  if (status) *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return output;
}

class TmuxSession {
 public:
  static bool available() {
    int status = -1;
    run_capturing({"tmux", "-V"}, &status);
    return status == 0;
  }

  // A session of columns x rows running argv (directly, no shell) with env added to its
  // environment. The pane stays after the command ends, so its last screen can be read.
  TmuxSession(int columns, int rows, const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env = {}) {
    char pattern[] = "/tmp/farlim-tmux-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    socket_ = (dir_ / "socket").string();
    const std::string config = (dir_ / "tmux.conf").string();
    std::ofstream(config) << "set -g remain-on-exit on\nset -g status off\n"
                             "set -g history-limit 100\n";
    std::vector<std::string> command = {"env", "-u", "TMUX", "tmux", "-S", socket_, "-f", config, "new-session", "-d",
                                        "-s", "test", "-x", std::to_string(columns), "-y",
                                        std::to_string(rows), "env"};
    for (const auto& [name, value] : env) command.push_back(name + "=" + value);
    command.insert(command.end(), argv.begin(), argv.end());
    run_capturing(command, &start_status_);
  }
  ~TmuxSession() {
    tmux({"kill-server"});
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  bool started() const { return start_status_ == 0; }

  // Typed as they stand, byte for byte.
  void type(const std::string& text) { tmux({"send-keys", "-t", "test", "-l", text}); }
  // One key by its tmux name: "Enter", "C-c", "Escape", "F1".
  void press(const std::string& key) { tmux({"send-keys", "-t", "test", key}); }
  // Pasted as a terminal pastes text, in bracketed-paste marks when the program asked for them
  // (ESC [ ? 2004 h); line feeds stay line feeds.
  void paste(const std::string& text) {
    tmux({"set-buffer", "-b", "farlim-test", "--", text});
    tmux({"paste-buffer", "-p", "-r", "-d", "-b", "farlim-test", "-t", "test"});
  }
  // The terminal goes away, as when its window is closed: the server ends, and with it the
  // pane's pseudo-terminal, whose programs see it hang up.
  void close() { tmux({"kill-server"}); }
  void resize(int columns, int rows) {
    tmux({"resize-window", "-t", "test", "-x", std::to_string(columns), "-y",
          std::to_string(rows)});
  }

  // The visible pane, one string per row (trailing blanks dropped); with_attributes keeps the
  // SGR sequences.
  std::vector<std::string> lines(bool with_attributes = false) const {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "test"};
    if (with_attributes) args.push_back("-e");
    std::istringstream text(tmux(args));
    std::vector<std::string> rows;
    for (std::string row; std::getline(text, row);) rows.push_back(row);
    return rows;
  }
  std::string screen() const { return tmux({"capture-pane", "-p", "-t", "test"}); }

  std::string format(const std::string& format_string) const {
    std::string value = tmux({"display-message", "-p", "-t", "test", format_string});
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  std::pair<int, int> cursor() const {
    return {std::atoi(format("#{cursor_x}").c_str()), std::atoi(format("#{cursor_y}").c_str())};
  }
  bool cursor_visible() const { return format("#{cursor_flag}") == "1"; }
  bool dead() const { return format("#{pane_dead}") == "1"; }
  int exit_status() const { return std::atoi(format("#{pane_dead_status}").c_str()); }
  int pane_pid() const { return std::atoi(format("#{pane_pid}").c_str()); }

  // Polls the pane until `test` holds of its text, or the timeout passes.
  bool wait_until(const std::function<bool(const std::string&)>& test,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (test(screen())) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool wait_for_text(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_until([&](const std::string& s) { return s.find(text) != std::string::npos; },
                      timeout);
  }
  bool wait_until_dead(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!dead()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::string tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"env", "-u", "TMUX", "tmux", "-S", socket_});  // even inside tmux
    return run_capturing(args);
  }

  std::filesystem::path dir_;
  std::string socket_;
  int start_status_ = -1;
};

}  // namespace farlim::testing
