// The end of a session's keys and of the session: the bytes that tell the command its piped keys
// have ended, and the bounded drain of its terminal once it has ended.
#pragma once

#include <termios.h>

#include <chrono>
#include <optional>
#include <string>

namespace farlim {

// Piped keys end with the terminal's end of file: in canonical mode a line already begun needs
// the EOF character twice, once to pass the line and once to be read as the end; a program in
// raw mode gets it once, as a typed ^D. None when the terminal has no EOF character.
// settings: the command's terminal now; last_sent: the last byte it was sent, if any.
std::string end_of_file_bytes(const termios& settings, std::optional<unsigned char> last_sent);

// After the command's end, the others that hold its terminal are read until they are quiet for
// kQuiet, and for kLimit at most; time spent waiting for the user's side does not count.
class OutputDrain {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kQuiet = std::chrono::milliseconds(100);
  static constexpr auto kLimit = std::chrono::milliseconds(1000);

  // The command ended at `now`: quiet from then on.
  void begin(Clock::time_point now) { quiet_since_ = now; }
  // The longest a wait that reads the command's terminal may take from `now`, in milliseconds:
  // until the quiet time or the reading time runs out, whichever comes first.
  int timeout(Clock::time_point now) const;
  // A wait from `before` to `now` is over; read_output: it read the command's terminal, and
  // got_output: output came. True once the drain is over.
  bool over_after(bool read_output, bool got_output, Clock::time_point before,
                  Clock::time_point now);

 private:
  Clock::time_point quiet_since_{};
  Clock::duration left_ = kLimit;
};

}  // namespace farlim
