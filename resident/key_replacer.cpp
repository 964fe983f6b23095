#include "resident/key_replacer.h"

#include <utility>

namespace farlim {

KeyReplacer::KeyReplacer(Memory& memory, const TerminalKeys* terminal,
                         std::function<bool()> control_program_in_foreground)
    : memory_(memory),
      terminal_(terminal),
      control_program_in_foreground_(std::move(control_program_in_foreground)) {}

// Not built yet: every byte passes as typed.
void KeyReplacer::typed(std::span<const std::uint8_t> bytes, std::string& to_command) {
  static_cast<void>(memory_);
  static_cast<void>(terminal_);
  to_command.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace farlim
