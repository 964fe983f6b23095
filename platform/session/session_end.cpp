/*
 * Decides, doing no I/O itself, which bytes end piped keys and when the drain is over. begin()
 * starts the quiet time, timeout() bounds each wait, and over_after() then settles that wait
 * against both limits.
 */
#include "platform/session/session_end.h"

#include <unistd.h>

#include <algorithm>

namespace farlim {
namespace {

// Whether the command's line discipline has no line begun after last_sent.
bool at_line_start(const termios& settings, std::optional<unsigned char> last_sent) {
  if (!last_sent) return true;
  const unsigned char last = *last_sent;
  // A disabled slot holds _POSIX_VDISABLE; without the first test, a sent byte of that value would
  // pass for a line end.
  const auto is = [last](cc_t c) { return c != _POSIX_VDISABLE && last == c; };
  const bool carriage_return_ends =
      (settings.c_iflag & ICRNL) != 0 && (settings.c_iflag & IGNCR) == 0;
  return last == '\n' || (carriage_return_ends && last == '\r') || is(settings.c_cc[VEOL]) ||
         is(settings.c_cc[VEOL2]) || is(settings.c_cc[VEOF]);
}

}  // namespace

std::string end_of_file_bytes(const termios& settings, std::optional<unsigned char> last_sent) {
  const cc_t eof = settings.c_cc[VEOF];
  if (eof == _POSIX_VDISABLE) return {};
  const bool canonical = (settings.c_lflag & ICANON) != 0;
  return std::string(canonical && !at_line_start(settings, last_sent) ? 2 : 1,
                     static_cast<char>(eof));
}

int OutputDrain::timeout(Clock::time_point now) const {
  const auto left = std::min(left_, kQuiet - (now - quiet_since_));
  // Rounded up: 0.4 ms left gives 1, where 0 would have the caller poll without waiting.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, kLimit.count()));
}

bool OutputDrain::over_after(bool read_output, bool got_output, Clock::time_point before,
                             Clock::time_point now) {
  if (!read_output || got_output) quiet_since_ = now;
  if (!read_output) return false;
  // Charged even when output came, so a steady writer is cut off after 1000 ms of such waits.
  left_ -= now - before;
  return left_ <= Clock::duration::zero() || now - quiet_since_ >= kQuiet;
}

}  // namespace farlim
