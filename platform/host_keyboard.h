// The keyboard interrupt of the host: bytes from standard input become key words that are stored
// into the BIOS keyboard buffer while it has room; the rest wait in order, none is dropped.
#pragma once

#include "platform/key_decoder.h"
#include "platform/platform.h"

namespace farlim {

class HostKeyboard {
 public:
  explicit HostKeyboard(int fd);

  // What the interrupt does when unmasked: takes the input that has arrived, without waiting,
  // and stores keys into the ring at 0040h:001Eh-003Dh while it has room.
  void interrupt(Memory& memory);
  // Sleeps until a key can be stored. False when input has ended and no key is left.
  bool wait();

 private:
  // Reads what arrives within timeout_ms (-1: until something does) and decodes it.
  void read_input(int timeout_ms);
  bool read_once(int timeout_ms);

  int fd_;
  bool ended_ = false;
  KeyDecoder decoder_;
};

}  // namespace farlim
