// The key sequences of a terminal type, read from the terminfo database.
#pragma once

#include <optional>
#include <string_view>

#include "platform/terminal/key_table.h"

namespace farlim {

// The sequences that the terminfo entry of `term` gives for the keys of kExtendedKeys and F12; none
// when term is empty, there is no such entry or no database.
std::optional<TerminalKeys> terminfo_keys(std::string_view term);

}  // namespace farlim
