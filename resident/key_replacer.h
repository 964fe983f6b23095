// The engine at work on a stream of typed bytes: a key that has a definition in the machine's
// definition area is replaced by the bytes of its definition's key words, read live at that key;
// every other byte passes as typed. No terminal, process or clock: a front end feeds it (the
// terminal session today; one over the system's input devices could reuse the rule below).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/platform.h"
#include "platform/terminal/key_decoder.h"
#include "platform/terminal/key_table.h"
#include "resident/key_recorder.h"

namespace farlim {

// Where the definition that replaces a key lies, when the engine would replace it now: the
// engine is loaded (interrupt 16h names its block), it is on, and the key has a slot holding a
// definition that is not empty.
struct Replacement {
  Segment area;
  Offset start;
};
std::optional<Replacement> replacement_of(const Memory& memory, KeyWord key);

class KeyReplacer {
 public:
  // memory: the machine, read at every key with no lock. terminal: the sequences of the
  // session's terminal type (none: the built-in ones). control_program_in_foreground: asked
  // only for a key that would be replaced; a control program reads its keys as typed.
  KeyReplacer(Memory& memory, const TerminalKeys* terminal,
              std::function<bool()> control_program_in_foreground);

  // The bytes of one read from the user's terminal; appends what COMMAND is to get. What the
  // read leaves of an escape sequence is resolved at its end: a lone ESC is the Esc key. A paste
  // mark whose first part ends a read and passed as typed counts when the next read opens with
  // its rest, as it does for COMMAND: a paste comes in reads of the terminal's buffer size.
  // to_user gets the recorder's bells.
  void typed(std::span<const std::uint8_t> bytes, std::string& to_command, std::string& to_user);
  void typed(std::span<const std::uint8_t> bytes, std::string& to_command) {
    std::string ignored;
    typed(bytes, to_command, ignored);
  }

  // From now on the record key records definitions through `recorder` (not owned).
  void record_with(KeyRecorder& recorder) { recorder_ = &recorder; }

 private:
  bool replace(KeyWord key, std::string& to_command, std::string& to_user);
  std::size_t continue_mark(std::span<const std::uint8_t> bytes, std::string& to_command);
  void note_mark_begun(std::span<const std::uint8_t> passed_as_typed);

  Memory& memory_;
  const TerminalKeys* terminal_;
  std::function<bool()> control_program_in_foreground_;
  KeyRecorder* recorder_ = nullptr;
  KeyDecoder decoder_;
  bool pasting_ = false;  // between the marks of a bracketed paste: nothing is replaced
  std::string mark_begun_;  // the first bytes of the mark that switches pasting, at a read's end
};

}  // namespace farlim
