// How a session moves bytes between its descriptors: the reads and writes of host_io.h, and
// the queue of what one side has yet to take.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/host_io.h"

namespace farlim {

// Bytes taken from the user or from the command at one read.
inline constexpr std::size_t kReadBytes = 16 * 1024;
// A side is not read while the queue it feeds holds this much: the other side catches up first.
inline constexpr std::size_t kQueueLimit = 64 * 1024;

// What one side has yet to take, in order; sent from the front.
class ByteQueue {
 public:
  bool empty() const { return start_ == bytes_.size(); }
  std::size_t size() const { return bytes_.size() - start_; }
  std::string_view front() const { return std::string_view(bytes_).substr(start_); }
  void append(std::string_view more) { bytes_.append(more); }
  void consume(std::size_t count) {
    start_ += count;
    if (empty()) {
      clear();
    } else if (start_ >= kQueueLimit && start_ >= bytes_.size() / 2) {
      bytes_.erase(0, start_);  // the sent part goes once it outweighs the rest
      start_ = 0;
    }
  }
  void clear() {
    bytes_.clear();
    start_ = 0;
  }

 private:
  std::string bytes_;
  std::size_t start_ = 0;
};

}  // namespace farlim
