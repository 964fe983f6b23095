// When load and merge touch the engine's memory: never before the file is read, closed and
// checked, so that a failure or a refusal leaves it as it was and a run killed before the end
// leaves it whole; then the area, and the engine block's fields last.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/control_run.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/key_files.h"
#include "tests/support/case_name.h"
#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

using testing::Bytes;
using testing::key_a;
using testing::key_b;
using testing::key_c;
using testing::key_d;
using testing::key_e;
using testing::key_file;
using testing::slot;

constexpr std::uint32_t kBlockFirst = placement::kEngineSegment * 16u;
constexpr std::uint32_t kBlockEnd = kBlockFirst + 0x1B;
constexpr std::uint32_t kAreaFirst = placement::kDefsSegment * 16u;
constexpr std::uint32_t kAreaEnd = kAreaFirst + 0x10000;

bool in_engine(std::uint32_t linear) {
  return (linear >= kAreaFirst && linear < kAreaEnd) ||
         (linear >= kBlockFirst && linear < kBlockEnd);
}

// Every write that the control program makes into the engine's memory, in order, with the
// closes between them; and whether DOS was ever asked to transfer into that memory.
class EngineWrites final : public testing::ForwardingPlatform {
 public:
  enum class Kind { area, block, close };
  struct Event {
    Kind kind;
    std::uint32_t offset;  // in the area or the block
  };
  EngineWrites(HostPlatform& host, int fail_read, int fail_close)
      : ForwardingPlatform(host), fail_read_(fail_read), fail_close_(fail_close) {}

  std::vector<Event> events;
  bool transfer_into_engine = false;

  void write_byte(Segment s, Offset o, std::uint8_t v) override {
    const std::uint32_t linear = s * 16u + o;
    if (linear >= kAreaFirst && linear < kAreaEnd)
      events.push_back({Kind::area, linear - kAreaFirst});
    if (linear >= kBlockFirst + 2 && linear < kBlockEnd)  // but caller_psp, which every run writes
      events.push_back({Kind::block, linear - kBlockFirst});
    ForwardingPlatform::write_byte(s, o, v);
  }
  void set_disk_transfer_address(Segment s, Offset o) override {
    if (in_engine(s * 16u + o)) transfer_into_engine = true;
    ForwardingPlatform::set_disk_transfer_address(s, o);
  }
  BlockAnswer random_block_read(Segment s, Offset o, std::uint16_t count) override {
    if (++reads_ == fail_read_) host().faults().fail_next_read = true;
    return ForwardingPlatform::random_block_read(s, o, count);
  }
  std::uint8_t close_file(Segment s, Offset o) override {
    if (++closes_ == fail_close_) host().faults().fail_next_close = true;
    events.push_back({Kind::close, 0});
    return ForwardingPlatform::close_file(s, o);
  }

 private:
  int fail_read_;
  int fail_close_;
  int reads_ = 0;
  int closes_ = 0;
};

struct Case {
  const char* what;
  const char* option;  // "/l" or "/m"
  Bytes file;
  int fail_read = 0;   // the n-th block read of the run fails
  int fail_close = 0;  // the n-th close of the run fails
  bool accepted = true;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

Bytes without_end(Bytes file) {
  file.resize(file.size() - 2);
  return file;
}

Bytes with_slot(Bytes file, KeyWord key, std::uint16_t offset) {
  testing::put_word(file, slot(key), offset);
  return file;
}

const Bytes kGood = key_file({{key_a, {key_b, key_c}}, {key_d, {key_e}}});

class ReadWindow : public ::testing::TestWithParam<Case> {};

TEST_P(ReadWindow, TheEngineIsWrittenOnlyAfterTheFileAndTheBlockLast) {
  const Case& c = GetParam();
  testing::MachineFixture machine;
  machine.load_engine_with({{key_e, {key_a}}});
  testing::write_file(machine.dir() / "file", c.file);
  std::optional<EngineWrites> watched;
  const testing::Outcome run =
      machine.run({{"file", c.option}, "", "5.00", {}}, [&](HostPlatform& host) {
        watched.emplace(host, c.fail_read, c.fail_close);
        run_control_program(*watched);
      });
  ASSERT_TRUE(run.end);
  EXPECT_FALSE(watched->transfer_into_engine);
  const auto& events = watched->events;
  std::size_t last_close = 0;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].kind == EngineWrites::Kind::close) last_close = i;
  if (!c.accepted) {
    EXPECT_EQ(run.end->way, RunEnded::Way::input_ended);  // back in the dialog
    for (const EngineWrites::Event& event : events)
      EXPECT_EQ(event.kind, EngineWrites::Kind::close) << "a write at " << event.offset;
    return;
  }
  EXPECT_EQ(run.end->way, RunEnded::Way::normal);
  MachineImage image = machine.image();
  const std::uint32_t data_end = machine.block(image).data_end();
  bool block_written = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == EngineWrites::Kind::close) continue;
    EXPECT_GT(i, last_close) << "a write before the file was closed";
    if (events[i].kind == EngineWrites::Kind::block) block_written = true;
    if (events[i].kind == EngineWrites::Kind::area && events[i].offset < data_end) {
      EXPECT_FALSE(block_written) << "area byte " << events[i].offset << " after the block";
    }
  }
  EXPECT_TRUE(block_written);
}

const Case kCases[] = {
    {"load accepted", "/l", kGood},
    {"merge accepted", "/m", kGood},
    {"load of a definition without its end", "/l", without_end(kGood), 0, 0, false},
    {"merge of a definition without its end", "/m", without_end(kGood), 0, 0, false},
    {"load of a slot past the file", "/l", with_slot(kGood, key_c, 0x0400), 0, 0, false},
    {"load whose whole-file read fails", "/l", kGood, 2, 0, false},
    {"merge whose definitions read fails", "/m", kGood, 2, 0, false},
    {"load whose close after the read fails", "/l", kGood, 0, 1, false},
    {"merge whose close after the read fails", "/m", kGood, 0, 1, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadWindow, ::testing::ValuesIn(kCases),
                         testing::case_name<Case>);

}  // namespace
}  // namespace farlim
