// A DOS file control block in the machine's memory, field by field, and the results that DOS's
// FCB services answer in AL. The one place that knows the FCB's layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/platform.h"

namespace farlim {

// Where DOS keeps each field in an FCB (the published layout).
namespace fcb_field {
inline constexpr Offset kDrive = 0x00;          // byte: 0 default, 1 A:, 2 B: ...
inline constexpr Offset kName = 0x01;           // 8 bytes, blank-padded
inline constexpr Offset kExtension = 0x09;      // 3 bytes, blank-padded
inline constexpr Offset kCurrentBlock = 0x0C;   // word
inline constexpr Offset kRecordSize = 0x0E;     // word
inline constexpr Offset kFileSize = 0x10;       // double word
inline constexpr Offset kDate = 0x14;           // word
inline constexpr Offset kTime = 0x16;           // word
inline constexpr Offset kCurrentRecord = 0x20;  // byte
inline constexpr Offset kRandomRecord = 0x21;   // double word (three bytes for records of 64+)
}  // namespace fcb_field

inline constexpr std::size_t kFcbNameBytes = 8;
inline constexpr std::size_t kFcbExtensionBytes = 3;
// From this record size on, DOS takes only three bytes of the random record number.
inline constexpr std::uint16_t kFcbLargeRecordSize = 64;

// What the FCB services answer in AL. Open, create and close know only success and failure;
// a block transfer tells why it moved fewer records than asked.
inline constexpr std::uint8_t kFcbSuccess = 0x00;
inline constexpr std::uint8_t kFcbEndOfFile = 0x01;         // read: nothing was left to read
inline constexpr std::uint8_t kFcbDiskFull = 0x01;          // write: no room on the disk
inline constexpr std::uint8_t kFcbSegmentEnd = 0x02;        // would pass the DTA segment's end
inline constexpr std::uint8_t kFcbEndOfFilePartial = 0x03;  // read: the file ended in a record
inline constexpr std::uint8_t kFcbFailed = 0xFF;            // no such file; or the host failed

// Typed access to one FCB at segment:offset, over Memory (or const Memory, read only).
template <typename M>
class BasicFcbView {
  static constexpr bool kWritable = !std::is_const_v<M>;

 public:
  BasicFcbView(M& memory, Segment segment, Offset offset)
      : memory_(memory), segment_(segment), offset_(offset) {}

  Segment segment() const { return segment_; }
  Offset offset() const { return offset_; }

  std::uint8_t drive() const { return byte(fcb_field::kDrive); }
  void set_drive(std::uint8_t drive) requires kWritable { set_byte(fcb_field::kDrive, drive); }

  // The i-th byte of the name (0-7) and of the extension (0-2).
  std::uint8_t name_byte(std::size_t i) const { return byte(field(fcb_field::kName, i)); }
  void set_name_byte(std::size_t i, std::uint8_t value) requires kWritable {
    set_byte(field(fcb_field::kName, i), value);
  }
  std::uint8_t extension_byte(std::size_t i) const {
    return byte(field(fcb_field::kExtension, i));
  }
  void set_extension_byte(std::size_t i, std::uint8_t value) requires kWritable {
    set_byte(field(fcb_field::kExtension, i), value);
  }

  std::uint16_t current_block() const { return word(fcb_field::kCurrentBlock); }
  void set_current_block(std::uint16_t block) requires kWritable {
    set_word(fcb_field::kCurrentBlock, block);
  }
  std::uint16_t record_size() const { return word(fcb_field::kRecordSize); }
  void set_record_size(std::uint16_t size) requires kWritable {
    set_word(fcb_field::kRecordSize, size);
  }
  std::uint32_t file_size() const { return double_word(fcb_field::kFileSize); }
  void set_file_size(std::uint32_t size) requires kWritable {
    set_double_word(fcb_field::kFileSize, size);
  }
  std::uint16_t date() const { return word(fcb_field::kDate); }
  void set_date(std::uint16_t date) requires kWritable { set_word(fcb_field::kDate, date); }
  std::uint16_t time() const { return word(fcb_field::kTime); }
  void set_time(std::uint16_t time) requires kWritable { set_word(fcb_field::kTime, time); }
  std::uint8_t current_record() const { return byte(fcb_field::kCurrentRecord); }
  void set_current_record(std::uint8_t record) requires kWritable {
    set_byte(fcb_field::kCurrentRecord, record);
  }

  // The random record number, all four bytes.
  std::uint32_t random_record() const { return double_word(fcb_field::kRandomRecord); }
  void set_random_record(std::uint32_t record) requires kWritable {
    set_double_word(fcb_field::kRandomRecord, record);
  }
  // The random record number as a transfer with this record size takes it: with records of
  // 64 bytes and more only its low three bytes, and the fourth byte is left as it is.
  std::uint32_t random_record_for(std::uint16_t record_size) const {
    const std::uint32_t record = random_record();
    return record_size >= kFcbLargeRecordSize ? record & 0x00FFFFFF : record;
  }
  void set_random_record_for(std::uint16_t record_size, std::uint32_t record) requires kWritable {
    if (record_size < kFcbLargeRecordSize) return set_random_record(record);
    set_word(fcb_field::kRandomRecord, static_cast<std::uint16_t>(record & 0xFFFF));
    set_byte(field(fcb_field::kRandomRecord, 2), static_cast<std::uint8_t>(record >> 16));
  }

 private:
  static Offset field(Offset first, std::size_t i) { return static_cast<Offset>(first + i); }
  Offset at(Offset field_offset) const { return static_cast<Offset>(offset_ + field_offset); }

  std::uint8_t byte(Offset f) const { return memory_.read_byte(segment_, at(f)); }
  std::uint16_t word(Offset f) const { return memory_.read_word(segment_, at(f)); }
  std::uint32_t double_word(Offset f) const {
    return word(f) | static_cast<std::uint32_t>(word(static_cast<Offset>(f + 2))) << 16;
  }
  void set_byte(Offset f, std::uint8_t value) requires kWritable {
    memory_.write_byte(segment_, at(f), value);
  }
  void set_word(Offset f, std::uint16_t value) requires kWritable {
    memory_.write_word(segment_, at(f), value);
  }
  void set_double_word(Offset f, std::uint32_t value) requires kWritable {
    set_word(f, static_cast<std::uint16_t>(value & 0xFFFF));
    set_word(static_cast<Offset>(f + 2), static_cast<std::uint16_t>(value >> 16));
  }

  M& memory_;
  Segment segment_;
  Offset offset_;
};

using FcbView = BasicFcbView<Memory>;
using ConstFcbView = BasicFcbView<const Memory>;

}  // namespace farlim
