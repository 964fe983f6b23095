// The end of a session's piped keys and the drain after its command's end, as pure decisions
// over the command's terminal settings and the times of the waits.
#include "platform/session/session_end.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace farlim {
namespace {

using namespace std::chrono_literals;

constexpr char kEof = 0x04;

termios terminal_settings(bool canonical) {
  termios settings{};
  for (cc_t& c : settings.c_cc) c = _POSIX_VDISABLE;
  settings.c_cc[VEOF] = kEof;
  settings.c_iflag = ICRNL;
  settings.c_lflag = canonical ? ICANON : 0;
  return settings;
}

TEST(EndOfPipedKeys, ALineBegunTakesTheEofCharacterTwice) {
  struct Case {
    const char* name;
    bool canonical;
    std::optional<unsigned char> last_sent;
    std::string expected;
    void (*change)(termios&) = [](termios&) {};
  };
  const Case cases[] = {
      {"nothing sent yet", true, std::nullopt, {kEof}},
      {"a line begun", true, 'a', {kEof, kEof}},
      {"after a line feed", true, '\n', {kEof}},
      {"after a carriage return that ends lines", true, '\r', {kEof}},
      {"after a carriage return ignored", true, '\r', {kEof, kEof},
       [](termios& s) { s.c_iflag |= IGNCR; }},
      {"after a carriage return left as it is", true, '\r', {kEof, kEof},
       [](termios& s) { s.c_iflag &= ~static_cast<tcflag_t>(ICRNL); }},
      {"after the terminal's own end of line", true, ';', {kEof},
       [](termios& s) { s.c_cc[VEOL] = ';'; }},
      {"after its second end of line", true, ';', {kEof},
       [](termios& s) { s.c_cc[VEOL2] = ';'; }},
      {"after an EOF character, which passes its line", true, kEof, {kEof}},
      {"raw mode: a typed ^D once", false, 'a', {kEof}},
      {"no EOF character", true, 'a', "", [](termios& s) { s.c_cc[VEOF] = _POSIX_VDISABLE; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    termios settings = terminal_settings(c.canonical);
    c.change(settings);
    EXPECT_EQ(end_of_file_bytes(settings, c.last_sent), c.expected);
  }
}

// Waits, each as (milliseconds since the last, read the command's terminal, output came): the
// drain ends after a quiet 100 ms of reading, or after 1 s of reading however much comes; a wait
// that did not read (the user's side was full) counts for neither.
TEST(OutputDrain, EndsWhenQuietOrAfterItsTimeOfReading) {
  struct Wait {
    int ms;
    bool read_output;
    bool got_output;
  };
  struct Case {
    const char* name;
    std::vector<Wait> waits;
    std::size_t over_after;  // the number of waits; 0: not over
  };
  const Case cases[] = {
      {"quiet at once", {{100, true, false}}, 1},
      {"quiet after output", {{60, true, true}, {60, true, false}, {100, true, false}}, 3},
      {"not yet quiet", {{60, true, false}, {30, true, false}}, 0},
      {"output that never stops", std::vector<Wait>(11, {99, true, true}), 11},
      {"waits that read nothing", std::vector<Wait>(30, {100, false, false}), 0},
      {"a wait that did not read restarts the quiet",
       {{90, true, false}, {500, false, false}, {90, true, false}, {10, true, false}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputDrain drain;
    OutputDrain::Clock::time_point now{};
    drain.begin(now);
    std::size_t over_after = 0;
    for (std::size_t i = 0; i < c.waits.size() && over_after == 0; ++i) {
      const OutputDrain::Clock::time_point before = now;
      now += std::chrono::milliseconds(c.waits[i].ms);
      if (drain.over_after(c.waits[i].read_output, c.waits[i].got_output, before, now))
        over_after = i + 1;
    }
    EXPECT_EQ(over_after, c.over_after);
  }
}

TEST(OutputDrain, AWaitIsNoLongerThanTheQuietOrTheReadingLeft) {
  OutputDrain drain;
  OutputDrain::Clock::time_point now{};
  drain.begin(now);
  EXPECT_EQ(drain.timeout(now), 100);
  EXPECT_EQ(drain.timeout(now + 30ms), 70);
  // 950 ms of reading with output: 50 ms of reading left, less than a quiet time.
  for (int i = 0; i < 19; ++i) {
    const auto before = now;
    now += 50ms;
    ASSERT_FALSE(drain.over_after(true, true, before, now));
  }
  EXPECT_EQ(drain.timeout(now), 50);
}

}  // namespace
}  // namespace farlim
