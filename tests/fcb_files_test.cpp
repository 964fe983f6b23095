#include "platform/dos/fcb_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos/drives.h"
#include "tests/support/directory_entries.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/linked_files.h"
#include "platform/host_files/host_files.h"

namespace farlim {
namespace {

namespace fs = std::filesystem;

// The whole real-mode address space, as the machine has it.
class TestMemory final : public Memory {
 public:
  std::uint8_t read_byte(Segment s, Offset o) const override { return bytes_[s * 16u + o]; }
  void write_byte(Segment s, Offset o, std::uint8_t v) override { bytes_[s * 16u + o] = v; }

 private:
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(0x110000);
};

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

void put_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string file_content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using testing::entries;

constexpr Segment kFcbSegment = 0x0400;
constexpr Offset kFcb = 0x005C;
constexpr Offset kOtherFcb = 0x0200;
constexpr Segment kDtaSegment = 0x3000;
constexpr Offset kDta = 0x0100;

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

  TestMemory memory;
  TempDir c;
  TempDir a;
  FcbFiles files;
};

TEST(DriveMapTest, DefaultDriveIsTheWorkingDirectoryAndLettersAreMapped) {
  const fs::path here = fs::current_path();
  const DriveMap map({{'a', "/srv/a"}, {'Z', "relative"}, {'Q', ""}});
  EXPECT_EQ(map.directory(0), here);
  EXPECT_EQ(map.directory(3), here);
  EXPECT_EQ(map.directory(1), fs::path("/srv/a"));
  EXPECT_EQ(map.directory(26), here / "relative");
  for (const std::uint8_t number : {std::uint8_t{2}, std::uint8_t{17}, std::uint8_t{27}, std::uint8_t{255}})
    EXPECT_FALSE(map.exists(number)) << int(number);
  EXPECT_TRUE(map.exists(0));
  EXPECT_TRUE(map.exists(1));

  setenv("FARLIM_DRIVE_B", "/srv/b", 1);
  setenv("FARLIM_DRIVE_C", "/srv/not-c", 1);
  const DriveMap environment = DriveMap::from_environment();
  unsetenv("FARLIM_DRIVE_B");
  unsetenv("FARLIM_DRIVE_C");
  EXPECT_EQ(environment.directory(2), fs::path("/srv/b"));
  EXPECT_EQ(environment.directory(3), here);
  EXPECT_FALSE(environment.exists(1));
}

TEST(FcbHostNameTest, NamesThatStayInTheirDirectory) {
  struct Case {
    std::string name11;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"TEN     DAT", "TEN.DAT"},
      {"README     ", "README"},
      {"A B     C  ", "A B.C"},
      {"..      X  ", "...X"},
      {"..         ", std::nullopt},
      {".          ", std::nullopt},
      {"        DAT", std::nullopt},
      {" AB     DAT", std::nullopt},
      {"A/B     DAT", std::nullopt},
      {"KEYS    /  ", std::nullopt},
      {"TE*     DAT", std::nullopt},
      {"TEN     D?T", std::nullopt},
      {std::string("A\0B     DAT", 11), std::nullopt},
      {"A\tB     DAT", std::nullopt},
      {"\x82T      DAT", std::nullopt},
  };
  TestMemory memory;
  for (const Case& test : cases) {
    for (int i = 0; i < 11; ++i)
      memory.write_byte(1, static_cast<Offset>(1 + i), static_cast<std::uint8_t>(test.name11[i]));
    EXPECT_EQ(fcb_host_name(memory, 1, 0), test.host) << test.name11;
  }
}

TEST_F(FcbFilesTest, OpenFindsTheNameIgnoringCaseAndFillsTheFcb) {
  put_file(c.path() / "Ten.Dat", "0123456789");
  std::tm stamp{};
  stamp.tm_year = 2024 - 1900;
  stamp.tm_mon = 2;
  stamp.tm_mday = 5;
  stamp.tm_hour = 14;
  stamp.tm_min = 30;
  stamp.tm_sec = 21;
  stamp.tm_isdst = -1;
  const timespec times[2] = {{std::mktime(&stamp), 0}, {std::mktime(&stamp), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (c.path() / "Ten.Dat").c_str(), times, 0), 0);
  name_fcb("TEN     DAT");
  fill(kFcbSegment, kFcb + 0x20, 5, 0x5A);  // open leaves current and random record alone

  ASSERT_EQ(files.open_file(kFcbSegment, kFcb), 0);
  EXPECT_EQ(byte(fcb_field::kDrive), 3);
  EXPECT_EQ(word(fcb_field::kCurrentBlock), 0);
  EXPECT_EQ(word(fcb_field::kRecordSize), 0x80);
  EXPECT_EQ(dword(fcb_field::kFileSize), 10u);
  EXPECT_EQ(word(fcb_field::kDate), (44 << 9) | (3 << 5) | 5);
  EXPECT_EQ(word(fcb_field::kTime), (14 << 11) | (30 << 5) | 10);
  EXPECT_EQ(bytes_at(kFcbSegment, kFcb + 0x20, 5), std::string(5, '\x5A'));
}

// Of the entries whose names differ from the FCB's only in case, open takes the first in byte
// order that is a regular file, through a symbolic link too: a directory or a dangling link
// with the name is passed over.
TEST_F(FcbFilesTest, OpenTakesTheFirstRegularFileOfTheNameInByteOrder) {
  fs::create_directory(c.path() / "TEN.DAT");
  fs::create_symlink(c.path() / "missing", c.path() / "TEn.DAT");
  put_file(c.path() / "elsewhere", "linked");
  fs::create_symlink(c.path() / "elsewhere", c.path() / "Ten.Dat");
  put_file(c.path() / "ten.dat", "lower case");
  put_file(c.path() / "tEN.DAT", "later in byte order");
  name_fcb("TEN     DAT");
  ASSERT_EQ(files.open_file(kFcbSegment, kFcb), 0);
  EXPECT_EQ(dword(fcb_field::kFileSize), 6u);

  fs::remove(c.path() / "Ten.Dat");
  name_fcb("TEN     DAT");
  ASSERT_EQ(files.open_file(kFcbSegment, kFcb), 0);
  EXPECT_EQ(dword(fcb_field::kFileSize), 19u);
}

// A save is on the disk before its close succeeds: the new file and then its directory are
// synced, as every program leaves the host files' tuning.
TEST_F(FcbFilesTest, CloseOfACreatedFileSyncsItAndItsDirectory) {
  ASSERT_TRUE(host_file_tuning().sync);
  name_fcb("NEW     DAT");
  ASSERT_EQ(files.create_file(kFcbSegment, kFcb), 0);
  put_bytes(kDtaSegment, kDta, "WXYZ!");
  files.set_disk_transfer_address(kDtaSegment, kDta);
  set_word(fcb_field::kRecordSize, 1);
  ASSERT_EQ(files.random_block_write(kFcbSegment, kFcb, 5).result, 0);
  const std::uint64_t before = host_file_tuning().syncs;
  ASSERT_EQ(files.close_file(kFcbSegment, kFcb), 0);
  EXPECT_EQ(host_file_tuning().syncs - before, 2u);
  EXPECT_EQ(file_content(c.path() / "new.dat"), "WXYZ!");
}

TEST_F(FcbFilesTest, DriveLetterOpensFromItsOwnDirectory) {
  put_file(c.path() / "keys.dat", "on C");
  put_file(a.path() / "KEYS.DAT", "on drive A");
  fs::permissions(a.path() / "KEYS.DAT", fs::perms::owner_read | fs::perms::group_read);
  name_fcb("KEYS    DAT", 1);
  ASSERT_EQ(files.open_file(kFcbSegment, kFcb), 0);
  EXPECT_EQ(byte(fcb_field::kDrive), 1);
  EXPECT_EQ(dword(fcb_field::kFileSize), 10u);
  name_fcb("KEYS    DAT", 0, kOtherFcb);
  ASSERT_EQ(files.open_file(kFcbSegment, kOtherFcb), 0);
  EXPECT_EQ(dword(fcb_field::kFileSize, kOtherFcb), 4u);
}

// Each of these names no file that can be opened or created: FFh, the FCB and the directory
// as they were, nothing made anywhere else.
TEST_F(FcbFilesTest, NamesAndDrivesThatAreRefused) {
  struct Case {
    std::string name11;
    std::uint8_t drive;
    bool create_refused;  // an absent file is refused by open but made by create
  };
  const Case cases[] = {
      {"MISSING DAT", 0, false},
      {"TEN     DAT", 2, true},   // B: has no directory
      {"TEN     DAT", 27, true},  // past Z:
      {"SUB        ", 0, true},   // a directory of that name
      {"..         ", 0, true},
      {".          ", 0, true},
      {"SUB/TEN DAT", 0, true},
      {"../TEN  DAT", 0, true},
      {"TEN?    DAT", 0, true},
      {"        DAT", 0, true},
      {std::string("TE\0N    DAT", 11), 0, true},
  };
  put_file(c.path() / "TEN.DAT", "0123456789");
  fs::create_directory(c.path() / "sub");
  put_file(c.path() / "sub" / "TEN.DAT", "inner");
  const auto before = entries(c.path());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name11);
    name_fcb(test.name11, test.drive);
    const auto fcb = fcb_bytes();
    EXPECT_EQ(files.open_file(kFcbSegment, kFcb), 0xFF);
    EXPECT_EQ(fcb_bytes(), fcb);
    if (test.create_refused) {
      EXPECT_EQ(files.create_file(kFcbSegment, kFcb), 0xFF);
      EXPECT_EQ(fcb_bytes(), fcb);
    }
  }
  EXPECT_EQ(entries(c.path()), before);
  EXPECT_EQ(file_content(c.path() / "sub" / "TEN.DAT"), "inner");
  EXPECT_EQ(entries(c.path() / "sub"), std::vector<std::string>{"TEN.DAT"});
  EXPECT_FALSE(fs::exists(c.path().parent_path() / "ten.dat"));
}

// Random block reads with record size 1, the answers MS-DOS gives (CX = records read, and a
// transfer that reaches the end of the DTA's segment cut to what fits, with AL 2).
TEST_F(FcbFilesTest, RandomBlockReadAnswersAsDos) {
  struct Case {
    const char* what;
    const char* name11;
    Offset dta;
    std::uint32_t random;
    std::uint16_t count;
    std::uint8_t result;
    std::uint16_t records;
    std::uint32_t random_after;
    std::string dta_after;  // the 16 bytes from the DTA on, pre-filled with AAh
  };
  const std::string aa(16, '\xAA');
  const std::string big_first = "@ABCDEFGHIJKLMNO";
  const Case cases[] = {
      {"whole file", "TEN     DAT", kDta, 0, 10, 0, 10, 10, "0123456789" + aa.substr(10)},
      {"no records at the end of file", "TEN     DAT", kDta, 10, 0, 0, 0, 10, aa},
      {"no records inside the file", "TEN     DAT", kDta, 3, 0, 0, 0, 3, aa},
      {"past the end of file", "TEN     DAT", kDta, 20, 5, 1, 0, 20, aa},
      {"two of five records left", "TEN     DAT", kDta, 8, 5, 1, 2, 10, "89" + aa.substr(2)},
      {"one of two records", "ONE     DAT", kDta, 0, 2, 1, 1, 1, "A" + aa.substr(1)},
      {"crosses the segment end", "BIG     DAT", 0xFFF0, 0, 0x20, 2, 0x10, 0x10, big_first},
      {"ends exactly at the segment end", "BIG     DAT", 0xFFF0, 0, 0x10, 2, 0x10, 0x10, big_first},
      {"one record over the segment end", "BIG     DAT", 0xFFF0, 0, 0x11, 2, 0x10, 0x10, big_first},
      {"far into a large file", "BIG     DAT", kDta, 0x3E, 1, 0, 1, 0x3F, "~" + aa.substr(1)},
  };
  put_file(c.path() / "TEN.DAT", "0123456789");
  put_file(c.path() / "ONE.DAT", "A");
  std::string big;
  for (int ch = 0x40; ch < 0x80; ++ch) big += static_cast<char>(ch);
  put_file(c.path() / "BIG.DAT", big);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    fill(kDtaSegment, 0xFFE0, 0x20, 0xAA);
    fill(kDtaSegment, 0x0000, 0x200, 0xAA);
    fill(kDtaSegment + 0x1000, 0x0000, 0x10, 0xAA);
    open_bytewise(test.name11);
    set_random(test.random);
    files.set_disk_transfer_address(kDtaSegment, test.dta);
    const BlockAnswer answer = files.random_block_read(kFcbSegment, kFcb, test.count);
    EXPECT_EQ(answer.result, test.result);
    EXPECT_EQ(answer.count, test.records);
    EXPECT_EQ(dword(fcb_field::kRandomRecord), test.random_after);
    EXPECT_EQ(byte(fcb_field::kCurrentRecord), test.random_after % 128);
    EXPECT_EQ(word(fcb_field::kCurrentBlock), test.random_after / 128);
    EXPECT_EQ(bytes_at(kDtaSegment, test.dta, 16), test.dta_after);
    // Nothing past seg:FFFFh, neither in the next 64 KB nor wrapped to seg:0000h.
    EXPECT_EQ(bytes_at(kDtaSegment + 0x1000, 0, 16), aa);
    EXPECT_EQ(bytes_at(kDtaSegment, 0, 16), aa);
  }
}

// Other record sizes: the position is record x size, a partial last record is zero-filled.
TEST_F(FcbFilesTest, RandomBlockReadWithRecordSizes) {
  struct Case {
    const char* what;
    std::uint16_t record_size;
    std::uint32_t random;
    std::uint8_t byte_24h;  // the fourth byte of the random record
    Offset dta;
    std::uint16_t count;
    std::uint8_t result;
    std::uint16_t records;
    std::uint32_t random_after;
    std::string dta_after;
    std::uint16_t record_size_after;
  };
  const std::string zeros(128, '\0');
  const Case cases[] = {
      {"whole records", 5, 1, 0, kDta, 1, 0, 1, 2, "56789|", 5},
      {"partial last record", 4, 2, 0, kDta, 1, 3, 1, 3, std::string("89\0\0|", 5), 4},
      {"records then a partial one", 4, 0, 0, kDta, 3, 3, 3, 3, std::string("0123456789\0\0|", 13),
       4},
      {"size 0 reads 80h", 0, 0, 0, kDta, 1, 3, 1, 1, "0123456789" + zeros.substr(10) + "|", 0x80},
      {"three-byte random record for 64 and up", 0x80, 0, 0x55, kDta, 1, 3, 1, 1,
       "0123456789" + zeros.substr(10) + "|", 0x80},
      {"no whole record fits below the segment end", 4, 0, 0, 0xFFFE, 1, 2, 0, 0, "||", 4},
  };
  put_file(c.path() / "TEN.DAT", "0123456789");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    fill(kDtaSegment, test.dta, 0x100, '|');
    open_bytewise("TEN     DAT");
    set_word(fcb_field::kRecordSize, test.record_size);
    set_random(test.random);
    memory.write_byte(kFcbSegment, kFcb + 0x24, test.byte_24h);
    files.set_disk_transfer_address(kDtaSegment, test.dta);
    const BlockAnswer answer = files.random_block_read(kFcbSegment, kFcb, test.count);
    EXPECT_EQ(answer.result, test.result);
    EXPECT_EQ(answer.count, test.records);
    EXPECT_EQ(dword(fcb_field::kRandomRecord) & 0xFFFFFF, test.random_after);
    EXPECT_EQ(byte(0x24), test.byte_24h);
    EXPECT_EQ(word(fcb_field::kRecordSize), test.record_size_after);
    EXPECT_EQ(bytes_at(kDtaSegment, test.dta, test.dta_after.size()), test.dta_after);
  }
}

TEST_F(FcbFilesTest, ReadFaultsAreReported) {
  put_file(c.path() / "TEN.DAT", "0123456789");
  open_bytewise("TEN     DAT");
  files.set_disk_transfer_address(kDtaSegment, kDta);
  fill(kDtaSegment, kDta, 16, 0xAA);

  files.faults().fail_next_read = true;
  BlockAnswer answer = files.random_block_read(kFcbSegment, kFcb, 10);
  EXPECT_NE(answer.result, 0);
  EXPECT_NE(answer.result, 2);
  EXPECT_EQ(answer.count, 0);
  EXPECT_EQ(bytes_at(kDtaSegment, kDta, 16), std::string(16, '\xAA'));
  EXPECT_EQ(dword(fcb_field::kRandomRecord), 0u);

  files.faults().short_next_read = true;
  answer = files.random_block_read(kFcbSegment, kFcb, 10);
  EXPECT_EQ(answer.result, 1);
  EXPECT_EQ(answer.count, 9);

  set_random(0);
  answer = files.random_block_read(kFcbSegment, kFcb, 10);  // the switches act once
  EXPECT_EQ(answer.result, 0);
  EXPECT_EQ(answer.count, 10);
}

TEST_F(FcbFilesTest, CloseOfAClosedOrNeverOpenedFcbSucceeds) {
  put_file(c.path() / "TEN.DAT", "0123456789");
  name_fcb("NEVER   DAT");
  EXPECT_EQ(files.close_file(kFcbSegment, kFcb), 0);
  open_bytewise("TEN     DAT");
  EXPECT_EQ(files.close_file(kFcbSegment, kFcb), 0);
  EXPECT_EQ(files.close_file(kFcbSegment, kFcb), 0);
}

// As MS-DOS does, a closed FCB still reads: the file is found again by its name. It never
// writes, neither closed nor after such a read, so that nothing changes a file but through an
// open or a create.
TEST_F(FcbFilesTest, ClosedFcbReadsButDoesNotWrite) {
  for (const bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "write after a read through the closed FCB" : "write when closed");
    put_file(c.path() / "TEN.DAT", "0123456789");
    open_bytewise("TEN     DAT");
    ASSERT_EQ(files.close_file(kFcbSegment, kFcb), 0);
    files.set_disk_transfer_address(kDtaSegment, kDta);
    const BlockAnswer read = files.random_block_read(kFcbSegment, kFcb, 4);
    EXPECT_EQ(read.result, 0);
    EXPECT_EQ(read.count, 4);
    EXPECT_EQ(bytes_at(kDtaSegment, kDta, 4), "0123");
    if (!read_first) {
      ASSERT_EQ(files.close_file(kFcbSegment, kFcb), 0);
    }

    set_random(0);
    put_bytes(kDtaSegment, kDta, "WXYZ");
    const BlockAnswer write = files.random_block_write(kFcbSegment, kFcb, 4);
    EXPECT_NE(write.result, 0);
    EXPECT_EQ(write.count, 0);
    EXPECT_EQ(file_content(c.path() / "TEN.DAT"), "0123456789");
    ASSERT_EQ(files.close_file(kFcbSegment, kFcb), 0);
  }
}

// Create, write, set the size with a write of no records, close, read it back; the new file
// appears under its lower-case name only at close, and nothing else is left in the directory.
TEST_F(FcbFilesTest, CreateWriteAndCloseMakeTheFile) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
    files.faults().named_temporaries = named;
    fs::remove(c.path() / "new.dat");
    name_fcb("NEW     DAT");
    ASSERT_EQ(files.create_file(kFcbSegment, kFcb), 0);
    EXPECT_EQ(byte(fcb_field::kDrive), 3);
    EXPECT_EQ(word(fcb_field::kRecordSize), 0x80);
    EXPECT_EQ(dword(fcb_field::kFileSize), 0u);
    EXPECT_FALSE(fs::exists(c.path() / "new.dat"));

    set_word(fcb_field::kRecordSize, 1);
    put_bytes(kDtaSegment, kDta, "WXYZ!");
    files.set_disk_transfer_address(kDtaSegment, kDta);
    BlockAnswer answer = files.random_block_write(kFcbSegment, kFcb, 5);
    EXPECT_EQ(answer.result, 0);
    EXPECT_EQ(answer.count, 5);
    EXPECT_EQ(dword(fcb_field::kFileSize), 5u);
    EXPECT_EQ(dword(fcb_field::kRandomRecord), 5u);
    EXPECT_EQ(byte(fcb_field::kCurrentRecord), 5);

    set_random(3);
    answer = files.random_block_write(kFcbSegment, kFcb, 0);
    EXPECT_EQ(answer.result, 0);
    EXPECT_EQ(answer.count, 0);
    EXPECT_EQ(dword(fcb_field::kFileSize), 3u);
    EXPECT_EQ(dword(fcb_field::kRandomRecord), 3u);

    EXPECT_EQ(files.close_file(kFcbSegment, kFcb), 0);
    EXPECT_EQ(entries(c.path()), std::vector<std::string>{"new.dat"});
    EXPECT_EQ(file_content(c.path() / "new.dat"), "WXY");

    open_bytewise("NEW     DAT", kOtherFcb);
    EXPECT_EQ(dword(fcb_field::kFileSize, kOtherFcb), 3u);
    answer = files.random_block_read(kFcbSegment, kOtherFcb, 8);
    EXPECT_EQ(answer.result, 1);
    EXPECT_EQ(answer.count, 3);
    EXPECT_EQ(bytes_at(kDtaSegment, kDta, 3), "WXY");
    ASSERT_EQ(files.close_file(kFcbSegment, kOtherFcb), 0);
  }
}

// Create on an existing file empties it in the FCB, but the old content stays on disk, under
// its own name and mode, until the new one is closed.
TEST_F(FcbFilesTest, CreateReplacesTheFileThatOpenFinds) {
  put_file(c.path() / "Exist.Dat", "HELLO");
  fs::permissions(c.path() / "Exist.Dat",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  name_fcb("EXIST   DAT");
  ASSERT_EQ(files.create_file(kFcbSegment, kFcb), 0);
  EXPECT_EQ(dword(fcb_field::kFileSize), 0u);

  name_fcb("EXIST   DAT", 0, kOtherFcb);
  ASSERT_EQ(files.open_file(kFcbSegment, kOtherFcb), 0);
  EXPECT_EQ(dword(fcb_field::kFileSize, kOtherFcb), 5u);
  ASSERT_EQ(files.close_file(kFcbSegment, kOtherFcb), 0);

  set_word(fcb_field::kRecordSize, 1);
  put_bytes(kDtaSegment, kDta, "NEW");
  files.set_disk_transfer_address(kDtaSegment, kDta);
  EXPECT_EQ(files.random_block_write(kFcbSegment, kFcb, 3).result, 0);
  ASSERT_EQ(files.close_file(kFcbSegment, kFcb), 0);
  EXPECT_EQ(entries(c.path()), std::vector<std::string>{"Exist.Dat"});
  EXPECT_EQ(file_content(c.path() / "Exist.Dat"), "NEW");
  EXPECT_EQ(fs::status(c.path() / "Exist.Dat").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Create leaves a file that may not be written as it was, as DOS keeps a read-only file: one
// with no write permission at all, and (run as root) one of another user.
TEST_F(FcbFilesTest, CreateLeavesAFileThatMayNotBeWritten) {
  struct Case {
    const char* what;
    fs::perms mode;
    bool as_other_user;
  };
  const Case cases[] = {
      {"read-only", fs::perms::owner_read | fs::perms::group_read, false},
      {"another user's", fs::perms::owner_read | fs::perms::owner_write, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    put_file(c.path() / "Keys.Dat", "old");
    fs::permissions(c.path() / "Keys.Dat", test.mode);
    std::optional<AsDirectoryOwner> user;
    if (test.as_other_user) {
      if (geteuid() != 0) continue;  // a file of one's own is one's own to replace
      user.emplace(c.path());
    }
    name_fcb("KEYS    DAT");
    const auto fcb = fcb_bytes();
    EXPECT_EQ(files.create_file(kFcbSegment, kFcb), 0xFF);
    EXPECT_EQ(fcb_bytes(), fcb);
    EXPECT_EQ(files.close_file(kFcbSegment, kFcb), 0);
    user.reset();
    EXPECT_EQ(entries(c.path()), std::vector<std::string>{"Keys.Dat"});
    EXPECT_EQ(file_content(c.path() / "Keys.Dat"), "old");
    fs::remove(c.path() / "Keys.Dat");
  }
}

// A save onto a symbolic link in a drive's directory goes through it, as editors save: the file
// that it leads to gets the new content and keeps its mode, the link stays, and no temporary is
// left on either side.
TEST_F(FcbFilesTest, CreateThroughASymbolicLinkReplacesTheFileItLeadsTo) {
  for (const bool named : {false, true}) {
    for (const testing::LinkCase& test : testing::kLinkCases) {
      SCOPED_TRACE(std::string(test.what) + (named ? ", named temporary" : ""));
      const testing::LinkTargetDirectory elsewhere(test.other_filesystem);
      if (!elsewhere.available()) continue;
      const fs::path link = c.path() / "keys.dat";
      const fs::path file = testing::lay_link(test, link, elsewhere.path());
      const fs::path link_text = fs::read_symlink(link);
      files.faults().named_temporaries = named;
      name_fcb("KEYS    DAT");
      ASSERT_EQ(files.create_file(kFcbSegment, kFcb), 0);
      set_word(fcb_field::kRecordSize, 1);
      put_bytes(kDtaSegment, kDta, "NEW");
      files.set_disk_transfer_address(kDtaSegment, kDta);
      ASSERT_EQ(files.random_block_write(kFcbSegment, kFcb, 3).result, 0);
      ASSERT_EQ(files.close_file(kFcbSegment, kFcb), 0);
      ASSERT_EQ(fs::symlink_status(link).type(), fs::file_type::symlink);
      EXPECT_EQ(fs::read_symlink(link), link_text);
      EXPECT_EQ(file_content(file), "NEW");
      if (!test.dangling) {
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      }
      EXPECT_EQ(entries(c.path()), std::vector<std::string>{"keys.dat"});
      const std::vector<std::string> beside_file = test.chained
                                                       ? std::vector<std::string>{"middle", "real"}
                                                       : std::vector<std::string>{"real"};
      EXPECT_EQ(entries(elsewhere.path()), beside_file);
      fs::remove(link);
    }
  }
}

// A create whose new file cannot take the mode of the file it replaces fails (save's "OPEN
// ERROR"), leaving the old file and no temporary. No real means makes that fchmod fail.
TEST_F(FcbFilesTest, CreateFailsWhenTheNewFileCannotKeepTheOldMode) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
    put_file(c.path() / "keys.dat", "old");
    files.faults().named_temporaries = named;
    files.faults().fail_next_mode_change = true;
    name_fcb("KEYS    DAT");
    const auto fcb = fcb_bytes();
    EXPECT_EQ(files.create_file(kFcbSegment, kFcb), 0xFF);
    EXPECT_EQ(fcb_bytes(), fcb);
    EXPECT_EQ(entries(c.path()), std::vector<std::string>{"keys.dat"});
    EXPECT_EQ(file_content(c.path() / "keys.dat"), "old");
    ASSERT_EQ(files.create_file(kFcbSegment, kFcb), 0);  // the switch acts once
    ASSERT_EQ(files.close_file(kFcbSegment, kFcb), 0);
    EXPECT_EQ(file_content(c.path() / "keys.dat"), "");
  }
}

TEST_F(FcbFilesTest, WriteStopsAtTheSegmentEnd) {
  name_fcb("EDGE    DAT");
  ASSERT_EQ(files.create_file(kFcbSegment, kFcb), 0);
  set_word(fcb_field::kRecordSize, 1);
  std::string tail;
  for (int i = 0; i < 16; ++i) tail += static_cast<char>('a' + i);
  put_bytes(kDtaSegment, 0xFFF0, tail);
  put_bytes(kDtaSegment + 0x1000, 0, "NEXT");
  put_bytes(kDtaSegment, 0, "WRAP");
  files.set_disk_transfer_address(kDtaSegment, 0xFFF0);
  const BlockAnswer answer = files.random_block_write(kFcbSegment, kFcb, 0x20);
  EXPECT_EQ(answer.result, 2);
  EXPECT_EQ(answer.count, 0x10);
  EXPECT_EQ(dword(fcb_field::kRandomRecord), 0x10u);
  EXPECT_EQ(dword(fcb_field::kFileSize), 0x10u);

  set_word(fcb_field::kRecordSize, 32);  // not one record fits: nothing written, no truncation
  files.set_disk_transfer_address(kDtaSegment, 0xFFF0);
  set_random(0);
  const BlockAnswer none = files.random_block_write(kFcbSegment, kFcb, 1);
  EXPECT_EQ(none.result, 2);
  EXPECT_EQ(none.count, 0);
  ASSERT_EQ(files.close_file(kFcbSegment, kFcb), 0);
  EXPECT_EQ(file_content(c.path() / "edge.dat"), tail);
}

using testing::FileSizeLimit;

TEST_F(FcbFilesTest, WriteBeyondTheRoomIsDiskFull) {
  name_fcb("FULL    DAT");
  ASSERT_EQ(files.create_file(kFcbSegment, kFcb), 0);
  set_word(fcb_field::kRecordSize, 8);
  fill(kDtaSegment, kDta, 200, 'x');
  files.set_disk_transfer_address(kDtaSegment, kDta);
  BlockAnswer answer;
  BlockAnswer sizing;
  {
    FileSizeLimit limit(100);
    answer = files.random_block_write(kFcbSegment, kFcb, 25);
    set_random(20);
    sizing = files.random_block_write(kFcbSegment, kFcb, 0);  // a size past the room too
  }
  EXPECT_EQ(answer.result, 1);
  EXPECT_EQ(answer.count, 12);  // whole records of 8 in 100 bytes
  EXPECT_EQ(sizing.result, 1);
  EXPECT_EQ(dword(fcb_field::kRandomRecord), 20u);
}

// A save that does not end in a good close leaves the old file whole and nothing else behind.
TEST_F(FcbFilesTest, FailedSaveKeepsTheOldFile) {
  enum class Failure { write_fault, disk_full, close_fault, never_closed, created_again, gone };
  struct Case {
    const char* what;
    Failure failure;
    std::uint8_t write_result;
  };
  const Case cases[] = {
      {"write error, then the FCB is discarded", Failure::write_fault, 0xFF},
      {"disk full, then the FCB is discarded", Failure::disk_full, 1},
      {"close error", Failure::close_fault, 0},
      {"never closed, the files object ends", Failure::never_closed, 0},
      {"created again and closed without a write", Failure::created_again, 0},
      {"temporary removed under the open FCB", Failure::gone, 0},
  };
  const std::string old_content(300, 'o');
  for (const bool named : {false, true}) {
    for (const Case& test : cases) {
      if (test.failure == Failure::gone && !named) continue;  // an unnamed file cannot be removed
      SCOPED_TRACE(std::string(test.what) + (named ? ", named temporary" : ", unnamed temporary"));
      put_file(c.path() / "keys.dat", old_content);
      std::optional<FcbFiles> save(std::in_place, memory, DriveMap({{'C', c.path().string()}}));
      save->faults().named_temporaries = named;
      name_fcb("KEYS    DAT");
      ASSERT_EQ(save->create_file(kFcbSegment, kFcb), 0);
      set_word(fcb_field::kRecordSize, 1);
      fill(kDtaSegment, kDta, 200, 'n');
      save->set_disk_transfer_address(kDtaSegment, kDta);
      save->faults().fail_next_write = test.failure == Failure::write_fault;
      BlockAnswer answer;
      {
        std::optional<FileSizeLimit> limit;
        if (test.failure == Failure::disk_full) limit.emplace(64);
        answer = save->random_block_write(kFcbSegment, kFcb, 200);
      }
      EXPECT_EQ(answer.result, test.write_result);
      switch (test.failure) {
        case Failure::write_fault:
        case Failure::disk_full:
          save->discard_all();
          break;
        case Failure::close_fault:
          save->faults().fail_next_close = true;
          EXPECT_NE(save->close_file(kFcbSegment, kFcb), 0);
          break;
        case Failure::never_closed:
          save.reset();
          break;
        case Failure::created_again:
          ASSERT_EQ(save->create_file(kFcbSegment, kFcb), 0);
          break;
        case Failure::gone:
          for (const std::string& name : entries(c.path()))
            if (name != "keys.dat") fs::remove(c.path() / name);
          EXPECT_NE(save->close_file(kFcbSegment, kFcb), 0);
          break;
      }
      if (test.failure == Failure::created_again) {
        EXPECT_EQ(entries(c.path()).size(), named ? 2u : 1u);  // the new, empty temporary only
        ASSERT_EQ(save->close_file(kFcbSegment, kFcb), 0);
        EXPECT_EQ(entries(c.path()), std::vector<std::string>{"keys.dat"});
        EXPECT_EQ(file_content(c.path() / "keys.dat"), "");  // the second save, not the first
        continue;
      }
      EXPECT_EQ(entries(c.path()), std::vector<std::string>{"keys.dat"});
      EXPECT_EQ(file_content(c.path() / "keys.dat"), old_content);
    }
  }
}

// A signal that ends the process while close puts a save in place acts only once it is done:
// the new file is in place and no temporary is left, though the process dies of the signal.
TEST_F(FcbFilesTest, ASignalDuringTheCloseOfASaveActsAfterIt) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
    put_file(c.path() / "keys.dat", "old");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::signal(SIGTERM, SIG_DFL);
      files.faults().named_temporaries = named;
      name_fcb("KEYS    DAT");
      if (files.create_file(kFcbSegment, kFcb) != 0) ::_exit(1);
      set_word(fcb_field::kRecordSize, 1);
      put_bytes(kDtaSegment, kDta, "new");
      files.set_disk_transfer_address(kDtaSegment, kDta);
      if (files.random_block_write(kFcbSegment, kFcb, 3).result != 0) ::_exit(1);
      files.faults().signal_while_placing = SIGTERM;
      files.close_file(kFcbSegment, kFcb);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(entries(c.path()), std::vector<std::string>{"keys.dat"});
    EXPECT_EQ(file_content(c.path() / "keys.dat"), "new");
  }
}

// A create removes the temporaries of its file that a killed save left, and no other: not the
// one of a save still open, not one of another file.
TEST_F(FcbFilesTest, CreateRemovesOnlyAbandonedTemporaries) {
  put_file(c.path() / "keys.dat", "old");
  put_file(c.path() / ".keys.dat.farlim-abcd1234", "left by a killed save");
  fs::last_write_time(c.path() / ".keys.dat.farlim-abcd1234",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));  // long ago
  put_file(c.path() / ".other.dat.farlim-abcd1234", "another file's");
  FcbFiles open_save(memory, DriveMap({{'C', c.path().string()}}));
  open_save.faults().named_temporaries = true;
  name_fcb("KEYS    DAT", 0, kOtherFcb);
  ASSERT_EQ(open_save.create_file(kFcbSegment, kOtherFcb), 0);
  const std::vector<std::string> with_open_save = entries(c.path());
  ASSERT_EQ(with_open_save.size(), 3u);  // the killed save's temporary went at that create
  for (const std::string& name : with_open_save)  // the open save's is kept by its lock alone
    fs::last_write_time(c.path() / name, fs::file_time_type::clock::now() - std::chrono::hours(1));

  name_fcb("KEYS    DAT");
  ASSERT_EQ(files.create_file(kFcbSegment, kFcb), 0);
  EXPECT_EQ(entries(c.path()), with_open_save);
  set_word(fcb_field::kRecordSize, 1);
  put_bytes(kDtaSegment, kDta, "new");
  files.set_disk_transfer_address(kDtaSegment, kDta);
  ASSERT_EQ(files.random_block_write(kFcbSegment, kFcb, 3).result, 0);
  ASSERT_EQ(files.close_file(kFcbSegment, kFcb), 0);
  ASSERT_EQ(open_save.close_file(kFcbSegment, kOtherFcb), 0);  // its temporary was still there
  EXPECT_EQ(entries(c.path()),
            (std::vector<std::string>{".other.dat.farlim-abcd1234", "keys.dat"}));
  EXPECT_EQ(file_content(c.path() / "keys.dat"), "");  // the open save's, closed last
}

// Saves of one file from two processes at once (two runs on two images, or farlim-keys beside a
// run), hundreds of times: neither takes the other's temporary for one a killed save left, so
// every save succeeds and no temporary stays behind.
TEST_F(FcbFilesTest, SavesOfOneFileFromTwoProcessesAtOnceAllSucceed) {
  enum class Writer { dos_unnamed, dos_named, host_file };
  struct Case {
    const char* what;
    Writer first;
    Writer second;
  };
  const Case cases[] = {
      {"unnamed temporaries", Writer::dos_unnamed, Writer::dos_unnamed},
      {"named temporaries", Writer::dos_named, Writer::dos_named},
      {"a named temporary beside write_host_file", Writer::dos_named, Writer::host_file},
  };
  constexpr int kSaves = 1000;
  // 0 when every save succeeded, else which step failed.
  const auto save_repeatedly = [this](Writer writer, char fill_byte) {
    const std::string content(1000, fill_byte);
    files.faults().named_temporaries = writer == Writer::dos_named;
    for (int save = 0; save < kSaves; ++save) {
      if (writer == Writer::host_file) {
        std::string error;
        if (!write_host_file(c.path() / "keys.dat",
                             std::vector<std::uint8_t>(content.begin(), content.end()), error))
          return 4;
        continue;
      }
      name_fcb("KEYS    DAT");
      if (files.create_file(kFcbSegment, kFcb) != 0) return 1;
      set_word(fcb_field::kRecordSize, 1);
      put_bytes(kDtaSegment, kDta, content);
      files.set_disk_transfer_address(kDtaSegment, kDta);
      if (files.random_block_write(kFcbSegment, kFcb, 1000).result != 0) return 2;
      if (files.close_file(kFcbSegment, kFcb) != 0) return 3;
    }
    return 0;
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    put_file(c.path() / "keys.dat", "old");
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (const auto& [writer, fill_byte] : {std::pair{test.first, 'A'}, {test.second, 'B'}}) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(start[1]);
        char go;
        if (::read(start[0], &go, 1) != 0) ::_exit(10);  // both begin when the pipe closes
        ::_exit(save_repeatedly(writer, fill_byte));
      }
      children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "a save failed at step " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    EXPECT_EQ(entries(c.path()), std::vector<std::string>{"keys.dat"});
    const std::string content = file_content(c.path() / "keys.dat");
    EXPECT_TRUE(content == std::string(1000, 'A') || content == std::string(1000, 'B'));
  }
}

TEST_F(FcbFilesTest, ReadOnlyDirectoryRefusesCreateAndStillOpens) {
  put_file(c.path() / "keys.dat", "old");
  fs::permissions(c.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const AsDirectoryOwner user(c.path());
  const fs::path probe = c.path() / "probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    ::close(fd);
    fs::remove(probe);
    GTEST_SKIP() << "a read-only directory does not stop this user's writes (root)";
  }
  name_fcb("KEYS    DAT");
  EXPECT_EQ(files.create_file(kFcbSegment, kFcb), 0xFF);
  name_fcb("OTHER   DAT");
  EXPECT_EQ(files.create_file(kFcbSegment, kFcb), 0xFF);
  open_bytewise("KEYS    DAT");
  EXPECT_EQ(dword(fcb_field::kFileSize), 3u);
  EXPECT_EQ(entries(c.path()), std::vector<std::string>{"keys.dat"});
  EXPECT_EQ(file_content(c.path() / "keys.dat"), "old");
}

}  // namespace
}  // namespace farlim
