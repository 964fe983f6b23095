// FCB files saved: create, write and close, the modes and links of the file replaced, the end of
// the DTA's segment, a full disk and a directory that may not be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos/fcb_files.h"
#include "tests/support/directory_entries.h"
#include "tests/support/fcb_files_fixture.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/linked_files.h"

namespace farlim {
namespace {

namespace fs = std::filesystem;

using testing::AsDirectoryOwner;
using testing::FcbFilesTest;
using testing::FileSizeLimit;
using testing::entries;
using testing::file_content;
using testing::kDta;
using testing::kDtaSegment;
using testing::kFcb;
using testing::kFcbSegment;
using testing::kOtherFcb;
using testing::put_file;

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
