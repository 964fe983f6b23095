#include "platform/terminal/terminfo_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

// Last: term.h defines macros with short common names.
#include <term.h>

namespace farlim {
namespace {

// A capability's string, or empty where the entry has none (absent, or cancelled: (char*)-1).
std::string capability(std::string_view name) {
  const std::string terminated(name);
  const char* value = tigetstr(terminated.c_str());
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
  return value;
}

}  // namespace

std::optional<TerminalKeys> terminfo_keys(std::string_view term) {
  if (term.empty()) return std::nullopt;
  // setupterm takes its terminal's modes and size from the descriptor; one that is no terminal
  // keeps the user's terminal out of it. With errret it neither prints nor exits.
  const int no_terminal = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (no_terminal < 0) return std::nullopt;
  TERMINAL* const previous = cur_term;
  const std::string name(term);
  int status = 0;  // 1: the entry was read; 0: there is none; -1: no database
  const int result = setupterm(name.c_str(), no_terminal, &status);
  std::optional<TerminalKeys> keys;
  if (result == 0 && status == 1) {
    keys.emplace();
    for (const ExtendedKey& key : kExtendedKeys)
      keys->sequences[static_cast<std::size_t>(key.key)] = capability(key.capability);
    keys->f11 = capability("kf11");
    keys->f12 = capability("kf12");
  }
  // The entry is freed, and the terminal that was set before (none, as a rule) is set again.
  if (cur_term != previous) del_curterm(set_curterm(previous));
  ::close(no_terminal);
  return keys;
}

}  // namespace farlim
