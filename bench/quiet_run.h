// A program run from its start to its exit with its standard streams on /dev/null, as the
// benchmarks run the built programs and their peers.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace farlim::benchmarks {

// This process's environment without its FARLIM_ settings, with `settings` (NAME=VALUE) added.
inline std::vector<std::string> environment_with(const std::vector<std::string>& settings) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry)
    if (std::string(*entry).rfind("FARLIM_", 0) != 0) entries.emplace_back(*entry);
  entries.insert(entries.end(), settings.begin(), settings.end());
  return entries;
}

// Starts arguments (the program's path first) with exactly `environment`, in `directory`
// (empty: this one), its standard input the file `input` and its output on /dev/null: its
// process id, or -1 when it could not be started.
inline pid_t start_quietly(std::vector<std::string> arguments, std::vector<std::string> environment,
                           const std::string& directory = {},
                           const std::string& input = "/dev/null") {
  std::vector<char*> argv, envp;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

// The same, waited for: its exit status, or -1.
inline int run_quietly(std::vector<std::string> arguments, std::vector<std::string> environment,
                       const std::string& directory = {},
                       const std::string& input = "/dev/null") {
  const pid_t pid = start_quietly(std::move(arguments), std::move(environment), directory, input);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace farlim::benchmarks
