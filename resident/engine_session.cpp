#include "resident/engine_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/host_error.h"
#include "platform/machine/engine_lock.h"
#include "platform/machine/machine_image.h"
#include "platform/session/terminal_session.h"
#include "platform/signals/signals.h"
#include "platform/terminal/terminfo_keys.h"
#include "resident/front_end_image.h"
#include "resident/key_replacer.h"

namespace farlim {
namespace {

constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;

std::string absolute_path(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Whether FARLIM_SESSION names a farlim run that is running now on the image, this run's
// would-be outer session. A value left over from an ended session (a terminal multiplexer
// started inside one keeps it) names none, nor does a number that another process has taken.
bool inside_running_session(const std::string& session, const std::string& image_path) {
  if (session.empty() || session.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  const long pid = std::strtol(session.c_str(), nullptr, 10);
  return errno == 0 && session_runs_on(image_path, pid);
}

// The replacer as the session's filter of the user's keys.
class ReplacingFilter final : public KeyFilter {
 public:
  explicit ReplacingFilter(KeyReplacer& replacer) : replacer_(replacer) {}
  void typed(std::span<const std::uint8_t> bytes, std::size_t room, std::string& to_command,
             std::string& to_user) override {
    replacer_.typed(bytes, to_command, to_user, room);
  }
  bool has_unsent() const override { return replacer_.has_unsent(); }
  void go_on(std::size_t room, std::string& to_command, std::string& to_user) override {
    replacer_.go_on(to_command, to_user, room);
  }
  bool awaiting_rest() const override { return replacer_.awaiting_rest(); }
  void rest_not_come(std::string& to_command, std::string& to_user) override {
    replacer_.rest_not_come(to_command, to_user);
  }

 private:
  KeyReplacer& replacer_;
};

int run_session(std::vector<std::string> command, const RecordKey& record_key) {
  MachineImage image(default_machine_path(), MachineImage::Mode::create_if_absent, false);
  ensure_engine(image);
  // Before the command starts: a farlim run inside it finds this session running.
  image.mark_session();
  if (command.empty()) {
    const std::string shell = environment_value("SHELL");
    command.push_back(shell.empty() ? "/bin/sh" : shell);
  }
  // A farlim1 inside works on the same image from any directory; a farlim run inside is refused.
  const SessionCommand session_command{command,
                                       {{"FARLIM_MACHINE", absolute_path(image.path())},
                                        {"FARLIM_SESSION", std::to_string(current_process_id())}}};
  TerminalSession session(session_command, kStandardInput, kStandardOutput);

  const std::optional<TerminalKeys> keys = terminfo_keys(environment_value("TERM"));
  const TerminalKeys* const terminal = keys ? &*keys : nullptr;
  KeyReplacer replacer(image, terminal, [&image, &session] {
    return control_program_in_foreground(image, session);
  });
  ServedCheck served(image.path());
  replacer.stand_aside_when([&served] { return served.served(); });
  KeyRecorder recorder(image, record_key.on_terminal(terminal), locked_store(image));
  replacer.record_with(recorder);
  ReplacingFilter filter(replacer);
  return session.run(filter);
}

}  // namespace

bool control_program_in_foreground(const MachineImage& image, const TerminalSession& session) {
  const std::optional<long> control_program = image.control_program_process();
  return control_program && session.in_foreground(*control_program);
}

int run_engine_session(std::vector<std::string> command, const RecordKey& record_key) {
  // Before the image is touched: a write past a file-size limit then fails and is reported.
  end_runs_at_next_wait();
  try {
    if (const std::string outer = environment_value("FARLIM_SESSION");
        inside_running_session(outer, default_machine_path())) {
      std::fprintf(stderr,
                   "farlim: already in a farlim session (FARLIM_SESSION=%s); its engine replaces "
                   "the keys here\n",
                   outer.c_str());
      return 2;
    }
    return run_session(std::move(command), record_key);
  } catch (const CommandNotStarted& failure) {
    std::fprintf(stderr, "farlim: %s\n", failure.what());
    return failure.status();
  } catch (const HostError& error) {
    std::fprintf(stderr, "farlim: %s\n", error.what());
    return 2;
  }
}

}  // namespace farlim
