// The engine at work on a stream of typed bytes: a key that has a definition in the machine's
// definition area is replaced by the bytes of its definition's key words, read live at that key;
// every other byte passes as typed. No terminal, process or clock: the terminal session feeds
// it. Each key word is decided by the core that every front end shares (key_translator.h); what
// is the terminal's own is here: escape sequences cut by a read, paste marks, bytes as typed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/terminal/key_decoder.h"
#include "platform/terminal/key_table.h"
#include "resident/key_recorder.h"

namespace farlim {

class KeyReplacer {
 public:
  // No bound on what one read is made into.
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

  // memory: the machine, read at every key with no lock. terminal: the sequences of the
  // session's terminal type (none: the built-in ones). control_program_in_foreground: asked
  // at most once per read, and only in a read with a key that would be replaced; a control
  // program reads its keys as typed.
  KeyReplacer(Memory& memory, const TerminalKeys* terminal,
              std::function<bool()> control_program_in_foreground);

  // The bytes of one read from the user's terminal; appends what COMMAND is to get, and the
  // recorder's bells to to_user. What the read leaves of an escape sequence is resolved at its
  // end (a lone ESC is the Esc key), but for a CSI or SS3 sequence that the read cuts before its
  // final byte: that waits for the next read (awaiting_rest()) or for rest_not_come(). A paste
  // mark whose first part ends a read and passed as typed counts when the next read opens with
  // its rest, as it does for COMMAND: a paste comes in reads of the terminal's buffer size.
  // Once to_command holds `room` bytes, the rest of the read waits (has_unsent()) for go_on(); a
  // definition goes whole, so that to_command passes room by one definition at most.
  void typed(std::span<const std::uint8_t> bytes, std::string& to_command, std::string& to_user,
             std::size_t room = kNoLimit);
  void typed(std::span<const std::uint8_t> bytes, std::string& to_command) {
    std::string ignored;
    typed(bytes, to_command, ignored);
  }

  // Part of the last read waits for room.
  bool has_unsent() const { return decoder_.has_input(); }
  // Goes on with it, as typed() does.
  void go_on(std::string& to_command, std::string& to_user, std::size_t room = kNoLimit);

  // The last read ended inside a CSI or SS3 sequence, whose rest the next read may bring.
  bool awaiting_rest() const { return decoder_.holding_unfinished_sequence(); }
  // Its rest did not come in time: its bytes pass as typed.
  void rest_not_come(std::string& to_command, std::string& to_user);

  // From now on the record key records definitions through `recorder` (not owned).
  void record_with(KeyRecorder& recorder) { recorder_ = &recorder; }
  // While `served` answers true (a front end serves the whole display or keyboard, and the keys
  // that reach the session were replaced already), nothing is replaced and nothing recorded.
  // Asked at most once per read, and only in a read with something to replace or record.
  void stand_aside_when(std::function<bool()> served) { served_ = std::move(served); }

 private:
  void take(std::string& to_command, std::string& to_user, std::size_t room);
  bool offer(const DecodedInput& input, std::string_view bytes, std::string& to_command,
             std::string& to_user);
  bool standing_aside();
  bool control_program_in_foreground();
  std::size_t continue_mark(std::span<const std::uint8_t> bytes, std::string& to_command);
  void note_passed(std::string_view bytes);
  void note_mark_begun();

  Memory& memory_;
  const TerminalKeys* terminal_;
  std::function<bool()> control_program_in_foreground_;
  std::function<bool()> served_;
  KeyRecorder* recorder_ = nullptr;
  KeyDecoder decoder_;
  // The bytes of what the decoder holds or has found and not yet given out, from unread_at_ on.
  std::string unread_;
  std::size_t unread_at_ = 0;
  // The answers of this read.
  std::optional<bool> in_foreground_now_;
  std::optional<bool> served_now_;
  bool pasting_ = false;  // between the marks of a bracketed paste: nothing is replaced
  std::string passed_tail_;  // the read's last bytes passed as typed, since anything replaced
  std::string mark_begun_;  // the first bytes of the mark that switches pasting, at a read's end
  std::vector<KeyWord> words_;  // the words of a definition that replaces a key
};

}  // namespace farlim
