// The host side of an event filter: records from standard input in large reads, records to
// standard output written out as they are made, and the pause between typed keys. The signals
// that end it are end_runs_at_next_wait()'s (platform/signals): every wait here (for input, for
// room in the output, a key delay) sleeps beside their wake fd, so that one is heard at once.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/input_events/input_record.h"

namespace farlim {

class RecordInput {
 public:
  enum class Got : std::uint8_t { records, ended, signalled, stop_asked, failed };

  // Standard input (file descriptor 0).
  RecordInput();

  // Waits, sleeping, for input, an ending signal (pending_signal()) or a stop by job control
  // (stop_pending()); `records` gets the whole records of one read (a record that a read cuts is
  // completed by the next). ended: the end of input, with cut_short() bytes of a record left
  // over; failed: error() says why.
  Got next(std::vector<InputRecord>& records);
  std::size_t cut_short() const { return pending_; }
  int error() const { return error_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t pending_ = 0;  // bytes of a record begun at the buffer's start
  int error_ = 0;
};

// Standard output (file descriptor 1). It holds a pipe's worth of records at most: once it
// holds that much, put() writes it out, waiting for room beside the signal wake fd, so that
// memory does not grow with what is typed and the writer of a long definition hears an ending
// signal while the device behind takes its time (pending_signal() then says so).
class RecordOutput {
 public:
  // The most it holds before it writes out: a pipe's buffer.
  static constexpr std::size_t kHeldBytes = 64 * 1024;

  RecordOutput();
  void put(const InputRecord& record);
  // Writes out what is held, whole; false (error() says why) once the output takes no more,
  // after which what is put is dropped.
  bool flush();
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

 private:
  std::vector<std::uint8_t> buffer_;
  int error_ = 0;
};

// Sleeps for the time between two typed keys, on poll() beside the signal wake fd: false as soon
// as an ending signal is pending (a stop by job control only wakes it, and it sleeps on).
bool pause_microseconds(std::uint32_t microseconds);

}  // namespace farlim
