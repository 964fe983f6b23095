// One record of the input subsystem's event stream (struct input_event on 64-bit Linux: seconds,
// microseconds, type, code, value), as a filter between a grabbed device and a re-created one
// reads and writes them, and the few types and codes a keyboard filter looks at.
#pragma once

#include <cstddef>
#include <cstdint>

namespace farlim {

struct InputRecord {
  std::int64_t seconds = 0;
  std::int64_t microseconds = 0;
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
  friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

// The size of one record in the stream.
inline constexpr std::size_t kInputRecordBytes = 24;

namespace evdev {
inline constexpr std::uint16_t kSynchronize = 0;  // EV_SYN
inline constexpr std::uint16_t kKey = 1;          // EV_KEY
inline constexpr std::uint16_t kMiscellaneous = 4;  // EV_MSC
inline constexpr std::uint16_t kReport = 0;       // SYN_REPORT: the end of one report
inline constexpr std::uint16_t kScanCode = 4;     // MSC_SCAN: the device's own code of a key
// The values of a key record.
inline constexpr std::int32_t kReleased = 0;
inline constexpr std::int32_t kPressed = 1;
inline constexpr std::int32_t kRepeated = 2;
}  // namespace evdev

}  // namespace farlim
