// The whole real-mode address space (with the area past 1 MB that segment FFFFh reaches), as
// the machine has it, in plain memory: for the code that reads and writes it by segment:offset.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace farlim::testing {

class FlatMemory final : public Memory {
 public:
  std::uint8_t read_byte(Segment s, Offset o) const override { return bytes_[s * 16u + o]; }
  void write_byte(Segment s, Offset o, std::uint8_t v) override { bytes_[s * 16u + o] = v; }

 private:
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(0x110000);
};

}  // namespace farlim::testing
