// FCB files over host directories as the control program's DOS calls use them: a machine's
// whole memory, drives C and A on temporary directories, and the FCB at 0400:005C (a second one
// at 0400:0200) read and written field by field. The open, read, save and temporaries tests all
// stand on it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/dos/drives.h"
#include "platform/dos/fcb_files.h"
#include "tests/support/flat_memory.h"

namespace farlim::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/farlim-fcb-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Root writes into any directory: for the length of a test, act as the unprivileged user that
// owns `directory`, so that its permissions bind as they do for a user.
class AsDirectoryOwner {
 public:
  static constexpr uid_t kNobody = 65534;
  explicit AsDirectoryOwner(const fs::path& directory) {
    if (geteuid() != 0) return;
    if (chown(directory.c_str(), kNobody, kNobody) != 0) return;
    if (setegid(kNobody) != 0) return;
    if (seteuid(kNobody) != 0) {
      if (setegid(0) != 0) std::abort();
      return;
    }
    switched_ = true;
  }
  ~AsDirectoryOwner() {
    if (switched_ && (seteuid(0) != 0 || setegid(0) != 0)) std::abort();
  }
  AsDirectoryOwner(const AsDirectoryOwner&) = delete;
  AsDirectoryOwner& operator=(const AsDirectoryOwner&) = delete;

 private:
  bool switched_ = false;
};

inline void put_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string file_content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline constexpr Segment kFcbSegment = 0x0400;
inline constexpr Offset kFcb = 0x005C;
inline constexpr Offset kOtherFcb = 0x0200;
inline constexpr Segment kDtaSegment = 0x3000;
inline constexpr Offset kDta = 0x0100;

class FcbFilesTest : public ::testing::Test {
 protected:
  FcbFilesTest() : files(memory, DriveMap({{'C', c.path().string()}, {'A', a.path().string()}})) {}

  // Drive byte and the 11 characters of name and extension; the rest of the 37 bytes zero.
  void name_fcb(const std::string& name11, std::uint8_t drive = 0, Offset fcb = kFcb) {
    ASSERT_EQ(name11.size(), 11u);
    memory.write_byte(kFcbSegment, fcb, drive);
    for (int i = 0; i < 11; ++i)
      memory.write_byte(kFcbSegment, static_cast<Offset>(fcb + 1 + i),
                        static_cast<std::uint8_t>(name11[i]));
    for (Offset i = 0x0C; i < 0x25; ++i)
      memory.write_byte(kFcbSegment, static_cast<Offset>(fcb + i), 0);
  }
  std::vector<std::uint8_t> fcb_bytes(Offset fcb = kFcb) const {
    std::vector<std::uint8_t> bytes;
    for (Offset i = 0; i < 0x25; ++i)
      bytes.push_back(memory.read_byte(kFcbSegment, static_cast<Offset>(fcb + i)));
    return bytes;
  }
  std::uint8_t byte(Offset field, Offset fcb = kFcb) const {
    return memory.read_byte(kFcbSegment, static_cast<Offset>(fcb + field));
  }
  std::uint16_t word(Offset field, Offset fcb = kFcb) const {
    return memory.read_word(kFcbSegment, static_cast<Offset>(fcb + field));
  }
  std::uint32_t dword(Offset field, Offset fcb = kFcb) const {
    return word(field, fcb) | static_cast<std::uint32_t>(word(static_cast<Offset>(field + 2), fcb))
                                  << 16;
  }
  void set_word(Offset field, std::uint16_t value, Offset fcb = kFcb) {
    memory.write_word(kFcbSegment, static_cast<Offset>(fcb + field), value);
  }
  void set_random(std::uint32_t record, Offset fcb = kFcb) {
    set_word(fcb_field::kRandomRecord, static_cast<std::uint16_t>(record), fcb);
    set_word(fcb_field::kRandomRecord + 2, static_cast<std::uint16_t>(record >> 16), fcb);
  }
  void fill(Segment segment, Offset offset, std::size_t count, std::uint8_t value) {
    for (std::size_t i = 0; i < count; ++i)
      memory.write_byte(segment, static_cast<Offset>(offset + i), value);
  }
  std::string bytes_at(Segment segment, Offset offset, std::size_t count) const {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
      text += static_cast<char>(memory.read_byte(segment, static_cast<Offset>(offset + i)));
    return text;
  }
  void put_bytes(Segment segment, Offset offset, const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i)
      memory.write_byte(segment, static_cast<Offset>(offset + i),
                        static_cast<std::uint8_t>(text[i]));
  }
  // Opens the file with record size 1, as save, load and merge use it.
  void open_bytewise(const std::string& name11, Offset fcb = kFcb) {
    name_fcb(name11, 0, fcb);
    ASSERT_EQ(files.open_file(kFcbSegment, fcb), 0);
    set_word(fcb_field::kRecordSize, 1, fcb);
  }

  FlatMemory memory;
  TempDir c;
  TempDir a;
  FcbFiles files;
};

}  // namespace farlim::testing
