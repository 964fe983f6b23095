// The host side of an event filter: records from standard input in large reads, records to
// standard output in one write per batch, and the user it runs as. The signals that end it are
// end_runs_at_next_wait()'s (platform/signals), taken while it waits for input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/input_events/input_record.h"

namespace farlim {

class RecordInput {
 public:
  enum class Got : std::uint8_t { records, ended, signalled, failed };

  // Standard input (file descriptor 0).
  RecordInput();

  // Waits, sleeping, for input or an ending signal (pending_signal()); `records` gets the whole
  // records of one read (a record that a read cuts is completed by the next). ended: the end of
  // input, with cut_short() bytes of a record left over; failed: error() says why.
  Got next(std::vector<InputRecord>& records);
  std::size_t cut_short() const { return pending_; }
  int error() const { return error_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t pending_ = 0;  // bytes of a record begun at the buffer's start
  int error_ = 0;
};

class RecordOutput {
 public:
  void put(const InputRecord& record);
  // Writes what was put, whole; false (error() says why) when the output takes no more.
  bool flush();
  int error() const { return error_; }

 private:
  std::vector<std::uint8_t> buffer_;
  int error_ = 0;
};

// Sleeps for the time between two typed keys; signals wait until it is over.
void pause_microseconds(std::uint32_t microseconds);

// Started as root: gives up root for the user who owns the image's path (the first part of it,
// from the root directory down, owned by a user other than root), with that user's groups:
// supplementary groups, group and user, in that order, each checked, and root then out of
// reach. A path that is root's throughout stays root's, unless a directory on it may be written
// by others and lacks the sticky bit that /tmp has: that is refused. Throws HostError. Does
// nothing when not run as root.
void give_up_root_for(const std::string& image_path);

}  // namespace farlim
