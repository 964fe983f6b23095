// The FCB view against the published DOS layout: each field at its offset, in its width,
// little-endian, and the three-byte random record of large records.
#include "platform/pc/fcb_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/flat_memory.h"

namespace farlim {
namespace {

using testing::FlatMemory;

constexpr Segment kSegment = 0x0400;
constexpr Offset kFcb = 0x005C;
// Index 0 is kFcb - 8, so FCB byte n stands at index 8 + n. The 48 bytes are 8 before the FCB, its
// 37, and 3 after it, and a setter that strays a little to either side is noticed.
constexpr Offset kWindow = 0x30;  // the FCB's 37 bytes and some on either side

// The bytes around the FCB, from kFcb - 8.
std::vector<std::uint8_t> window(const Memory& memory) {
  std::vector<std::uint8_t> bytes;
  for (Offset i = 0; i < kWindow; ++i)
    bytes.push_back(memory.read_byte(kSegment, static_cast<Offset>(kFcb - 8 + i)));
  return bytes;
}

// A field by its offset in the published layout and its width in bytes.
struct Field {
  // The name only labels a failure, through SCOPED_TRACE.
  const char* name;
  Offset offset;
  int width;
  // Reads go through ConstFcbView and writes through FcbView, so the table exercises both views.
  // Values travel as 32 bits whatever the width of the field.
  std::function<std::uint32_t(const ConstFcbView&)> get;
  std::function<void(FcbView&, std::uint32_t)> set;
};

// The table is built on the first call and shared by the tests. Its setters capture u8 and u16 by
// value because they outlive that call; captured by reference they would dangle.
const std::vector<Field>& fields() {
  using V = FcbView;
  using C = const ConstFcbView&;
  // These cut the 32-bit test value to the width the setter takes: 0x04030201 becomes 0x01 for a
  // byte and 0x0201 for a word.
  auto u8 = [](std::uint32_t v) { return static_cast<std::uint8_t>(v); };
  auto u16 = [](std::uint32_t v) { return static_cast<std::uint16_t>(v); };
  static const std::vector<Field> all = {
      {"drive", 0x00, 1, [](C f) { return f.drive(); }, [=](V& f, auto v) { f.set_drive(u8(v)); }},
      {"name byte 0", 0x01, 1, [](C f) { return f.name_byte(0); },
       [=](V& f, auto v) { f.set_name_byte(0, u8(v)); }},
      {"name byte 7", 0x08, 1, [](C f) { return f.name_byte(7); },
       [=](V& f, auto v) { f.set_name_byte(7, u8(v)); }},
      {"extension byte 0", 0x09, 1, [](C f) { return f.extension_byte(0); },
       [=](V& f, auto v) { f.set_extension_byte(0, u8(v)); }},
      {"extension byte 2", 0x0B, 1, [](C f) { return f.extension_byte(2); },
       [=](V& f, auto v) { f.set_extension_byte(2, u8(v)); }},
      {"current block", 0x0C, 2, [](C f) { return f.current_block(); },
       [=](V& f, auto v) { f.set_current_block(u16(v)); }},
      {"record size", 0x0E, 2, [](C f) { return f.record_size(); },
       [=](V& f, auto v) { f.set_record_size(u16(v)); }},
      {"file size", 0x10, 4, [](C f) { return f.file_size(); },
       [](V& f, auto v) { f.set_file_size(v); }},
      {"date", 0x14, 2, [](C f) { return f.date(); }, [=](V& f, auto v) { f.set_date(u16(v)); }},
      {"time", 0x16, 2, [](C f) { return f.time(); }, [=](V& f, auto v) { f.set_time(u16(v)); }},
      {"current record", 0x20, 1, [](C f) { return f.current_record(); },
       [=](V& f, auto v) { f.set_current_record(u8(v)); }},
      {"random record", 0x21, 4, [](C f) { return f.random_record(); },
       [](V& f, auto v) { f.set_random_record(v); }},
  };
  return all;
}

TEST(FcbView, EachFieldReadsItsBytesLittleEndian) {
  FlatMemory memory;
  // Each byte gets a different value, so a read at a wrong offset cannot match by chance. FCB byte
  // n holds 0x48 + n.
  for (Offset i = 0; i < kWindow; ++i)
    memory.write_byte(kSegment, static_cast<Offset>(kFcb - 8 + i),
                      static_cast<std::uint8_t>(0x40 + i));
  const Memory& read_only = memory;
  const ConstFcbView fcb(read_only, kSegment, kFcb);
  for (const Field& field : fields()) {
    SCOPED_TRACE(field.name);
    std::uint32_t expected = 0;
    // Goes from the highest byte down, so the byte at the lowest address ends up lowest. The
    // record size at 0x0E has bytes 0x56 and 0x57 and is expected as 0x5756.
    for (int i = field.width - 1; i >= 0; --i)
      expected = expected << 8 |
                 memory.read_byte(kSegment, static_cast<Offset>(kFcb + field.offset + i));
    EXPECT_EQ(field.get(fcb), expected);
  }
}

TEST(FcbView, EachSetterWritesItsBytesAndNoOthers) {
  for (const Field& field : fields()) {
    SCOPED_TRACE(field.name);
    // Fresh memory for each field, so that bytes written by an earlier setter cannot hide or cause
    // a difference.
    FlatMemory memory;
    for (Offset i = 0; i < kWindow; ++i)
      memory.write_byte(kSegment, static_cast<Offset>(kFcb - 8 + i), 0xAA);
    std::vector<std::uint8_t> expected = window(memory);
    // 0x04030201 is stored as 1, 2, 3, 4 from the low address up, so a field of width w is
    // expected to hold 1 to w. All other bytes of the window stay 0xAA.
    for (int i = 0; i < field.width; ++i)
      expected[8 + field.offset + i] = static_cast<std::uint8_t>(1 + i);

    FcbView fcb(memory, kSegment, kFcb);
    field.set(fcb, 0x04030201);
    EXPECT_EQ(window(memory), expected);
  }
}

// Records of 64 bytes and more number their random record in three bytes: the fourth is not
// read, and not written.
TEST(FcbView, LargeRecordsUseThreeBytesOfTheRandomRecord) {
  struct Case {
    std::uint16_t record_size;
    std::uint32_t read;
    std::uint8_t fourth_after_set;
  };
  // 63 and 64 are the two sides of the limit.
  for (const Case& c : {Case{1, 0x44332211, 0x00}, Case{63, 0x44332211, 0x00},
                        Case{64, 0x00332211, 0x44}, Case{0x80, 0x00332211, 0x44}}) {
    SCOPED_TRACE(c.record_size);
    FlatMemory memory;
    FcbView fcb(memory, kSegment, kFcb);
    // Leaves 11, 22, 33, 44 at offsets 0x21 to 0x24. The 0x44 shows afterwards whether the fourth
    // byte was touched.
    fcb.set_random_record(0x44332211);
    EXPECT_EQ(fcb.random_record_for(c.record_size), c.read);

    fcb.set_random_record_for(c.record_size, 0x00665544);
    // The low three bytes must change for every record size, so the fourth is masked off here and
    // checked by itself below. It becomes 0 when four bytes are written and stays 0x44 when three
    // are.
    EXPECT_EQ(fcb.random_record() & 0x00FFFFFF, 0x00665544u);
    EXPECT_EQ(memory.read_byte(kSegment, kFcb + 0x24), c.fourth_after_set);
  }
}

}  // namespace
}  // namespace farlim
