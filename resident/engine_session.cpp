#include "resident/engine_session.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "engine/engine_block.h"
#include "platform/host_error.h"
#include "platform/machine/machine_image.h"
#include "platform/machine/placement.h"
#include "platform/session/terminal_session.h"
#include "platform/terminal/terminal_mode.h"
#include "platform/terminal/terminfo_keys.h"
#include "resident/engine_loader.h"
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

// The image the session works on, with the engine in it.
void ensure_engine(MachineImage& image) {
  if (find_engine(image)) return;
  load_engine(image, placement::kDefaultFreeWords);
  std::fprintf(stderr, "farlim: FARLIM loaded into the machine image %s\n", image.path().c_str());
}

// A store holds the control program's lock only for the moment of writing. A farlim1 that holds
// it is waited for up to a second, as a farlim1 waits for a store.
bool store_locked(MachineImage& image, const std::function<void()>& store) {
  if (!image.lock_waiting()) return false;
  store();
  image.unlock();
  image.mark_changed();
  return true;
}

int run_session(std::vector<std::string> command, const RecordKey& record_key) {
  MachineImage image(default_machine_path(), MachineImage::Mode::create_if_absent, false);
  ensure_engine(image);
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
  KeyReplacer replacer(image, keys ? &*keys : nullptr,
                       [&session] { return session.control_program_in_foreground(); });
  KeyRecorder recorder(image, record_key, [&image](const std::function<void()>& store) {
    return store_locked(image, store);
  });
  replacer.record_with(recorder);
  return session.run([&replacer](std::span<const std::uint8_t> typed, std::string& to_command,
                                 std::string& to_user) {
    replacer.typed(typed, to_command, to_user);
  });
}

}  // namespace

int run_engine_session(std::vector<std::string> command, const RecordKey& record_key) {
  // Before the image is touched: a write past a file-size limit then fails and is reported.
  install_signal_handlers();
  if (const std::string outer = environment_value("FARLIM_SESSION"); !outer.empty()) {
    std::fprintf(stderr,
                 "farlim: already in a farlim session (FARLIM_SESSION=%s); its engine replaces "
                 "the keys here\n",
                 outer.c_str());
    return 2;
  }
  try {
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
