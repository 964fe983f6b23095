// The keyboard interrupt of the host: bytes from standard input become key words that are stored
// into the BIOS keyboard buffer while it has room; the rest wait in order, none is dropped.
#pragma once

#include <string>

#include "platform/terminal/key_decoder.h"
#include "platform/platform.h"

namespace farlim {

class BiosKeyboard {
 public:
  // term: the terminal type whose terminfo entry's sequences are learned, read when the first
  // bytes come (a run that reads no key never opens the database); empty for the built-in ones.
  explicit BiosKeyboard(int fd, std::string term = {});

  // What the interrupt does when unmasked: takes the input that has arrived, without waiting,
  // and stores keys into the ring at 0040h:001Eh-003Dh while it has room.
  void interrupt(Memory& memory);
  enum class Waited { key, input_ended, woken };
  // Sleeps until a key can be stored, input has ended with no key left, or wake_fd (when not
  // -1) is readable.
  Waited wait(int wake_fd = -1);
  bool has_key() const { return !decoder_.empty(); }
  // The errno of a poll that failed and so ended the input; 0 when none did.
  int failure() const { return failure_; }

 private:
  enum class Read { bytes, nothing, woken };
  // Reads what arrives within timeout_ms (-1: until something does, or wake_fd is readable)
  // and decodes it; false when woken.
  bool read_input(int timeout_ms, int wake_fd = -1);
  Read read_once(int timeout_ms, int wake_fd = -1);
  void pass_over_non_keys();
  void learn_terminal();

  int fd_;
  std::string term_;  // learned and cleared at the first bytes
  bool ended_ = false;
  int failure_ = 0;
  KeyDecoder decoder_;
};

}  // namespace farlim
