#include "platform/terminal/terminfo_keys.h"

namespace farlim {

// Not read yet: every terminal has the built-in sequences only.
std::optional<TerminalKeys> terminfo_keys(std::string_view) { return std::nullopt; }

}  // namespace farlim
