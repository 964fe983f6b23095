// FCB files: drives and host names, the open of a file by its DOS name, and the reads.
#include "platform/dos/fcb_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos/drives.h"
#include "tests/support/directory_entries.h"
#include "tests/support/fcb_files_fixture.h"

namespace farlim {
namespace {

namespace fs = std::filesystem;

using testing::FcbFilesTest;
using testing::FlatMemory;
using testing::entries;
using testing::file_content;
using testing::kDta;
using testing::kDtaSegment;
using testing::kFcb;
using testing::kFcbSegment;
using testing::kOtherFcb;
using testing::put_file;

// Drive numbers are those of an FCB's first byte: 0 is the default drive, 1 is A: and 26 is Z:.
// Drive 3, C:, shares the working directory with 0.
TEST(DriveMapTest, DefaultDriveIsTheWorkingDirectoryAndLettersAreMapped) {
  const fs::path here = fs::current_path();
  // One entry for each way a directory can be given: a lower-case letter counts as its capital, a
  // relative path is taken from the working directory, and an empty path leaves the drive without
  // a directory.
  const DriveMap map({{'a', "/srv/a"}, {'Z', "relative"}, {'Q', ""}});
  EXPECT_EQ(map.directory(0), here);
  EXPECT_EQ(map.directory(3), here);
  EXPECT_EQ(map.directory(1), fs::path("/srv/a"));
  EXPECT_EQ(map.directory(26), here / "relative");
  // Drive 2 (B:) has no entry, 17 (Q:) has an empty one, and 27 and 255 lie past Z:.
  for (const std::uint8_t number : {std::uint8_t{2}, std::uint8_t{17}, std::uint8_t{27}, std::uint8_t{255}})
    EXPECT_FALSE(map.exists(number)) << int(number);
  EXPECT_TRUE(map.exists(0));
  EXPECT_TRUE(map.exists(1));

  // The variable for C is set only to show that it has no effect: drive 3 is still the working
  // directory below.
  setenv("FARLIM_DRIVE_B", "/srv/b", 1);
  setenv("FARLIM_DRIVE_C", "/srv/not-c", 1);
  const DriveMap environment = DriveMap::from_environment();
  // The map is asked only after the variables are gone, so it must hold what it read when it was
  // made. Unsetting them also keeps them from later tests in the same process.
  unsetenv("FARLIM_DRIVE_B");
  unsetenv("FARLIM_DRIVE_C");
  EXPECT_EQ(environment.directory(2), fs::path("/srv/b"));
  EXPECT_EQ(environment.directory(3), here);
  EXPECT_FALSE(environment.exists(1));
}

// An FCB name is 8 bytes of name and 3 of extension, padded with blanks and with no dot. The host
// name gets the dot only when there is an extension, and a name that could lead out of the
// directory gives no host name at all.
TEST(FcbHostNameTest, NamesThatStayInTheirDirectory) {
  struct Case {
    std::string name11;
    std::optional<std::string> host;
  };
  // Blanks at the end of either part are padding, but one inside stays, as in "A B.C". Two dots
  // with extension X become "...X", an ordinary file name, while "." and ".." alone are refused.
  // So are a blank first byte, a slash, the wildcards, control bytes including NUL, and a byte
  // above 7Eh such as 82h.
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
  FlatMemory memory;
  for (const Case& test : cases) {
    // The name starts at offset 1, after the drive byte of an FCB at 0001:0000. Exactly 11 bytes
    // are copied by count, since one of the names holds a NUL.
    for (int i = 0; i < 11; ++i)
      memory.write_byte(1, static_cast<Offset>(1 + i), static_cast<std::uint8_t>(test.name11[i]));
    EXPECT_EQ(fcb_host_name(memory, 1, 0), test.host) << test.name11;
  }
}

// The file's time is set through the local calendar, because the date and time words that open
// puts in the FCB are local time as well.
TEST_F(FcbFilesTest, OpenFindsTheNameIgnoringCaseAndFillsTheFcb) {
  put_file(c.path() / "Ten.Dat", "0123456789");
  std::tm stamp{};
  stamp.tm_year = 2024 - 1900;
  stamp.tm_mon = 2;
  stamp.tm_mday = 5;
  stamp.tm_hour = 14;
  stamp.tm_min = 30;
  stamp.tm_sec = 21;
  // A negative value lets mktime work out whether summer time applies, so the hour stays 14 in any
  // time zone.
  stamp.tm_isdst = -1;
  const timespec times[2] = {{std::mktime(&stamp), 0}, {std::mktime(&stamp), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (c.path() / "Ten.Dat").c_str(), times, 0), 0);
  name_fcb("TEN     DAT");
  // Bytes 20h to 24h are the current record and the four bytes of the random record. The pattern
  // 5Ah would show any write to them.
  fill(kFcbSegment, kFcb + 0x20, 5, 0x5A);  // open leaves current and random record alone

  ASSERT_EQ(files.open_file(kFcbSegment, kFcb), 0);
  EXPECT_EQ(byte(fcb_field::kDrive), 3);
  EXPECT_EQ(word(fcb_field::kCurrentBlock), 0);
  EXPECT_EQ(word(fcb_field::kRecordSize), 0x80);
  EXPECT_EQ(dword(fcb_field::kFileSize), 10u);
  // Years count from 1980, so 2024 is 44, in the bits from 9 up. The month is 3 here although
  // tm_mon is 2, as tm counts months from 0.
  EXPECT_EQ(word(fcb_field::kDate), (44 << 9) | (3 << 5) | 5);
  // The seconds field counts in twos: 21 seconds are stored as 10, and the odd second is lost.
  EXPECT_EQ(word(fcb_field::kTime), (14 << 11) | (30 << 5) | 10);
  EXPECT_EQ(bytes_at(kFcbSegment, kFcb + 0x20, 5), std::string(5, '\x5A'));
}

// Of the entries whose names differ from the FCB's only in case, open takes the first in byte
// order that is a regular file, through a symbolic link too: a directory or a dangling link
// with the name is passed over.
TEST_F(FcbFilesTest, OpenTakesTheFirstRegularFileOfTheNameInByteOrder) {
  // Capitals sort before small letters, so the order is TEN.DAT, TEn.DAT, Ten.Dat, tEN.DAT,
  // ten.dat. The first is a directory and the second a link to nothing, which leaves the third.
  // The names can only stand side by side on a file system that tells case apart.
  fs::create_directory(c.path() / "TEN.DAT");
  fs::create_symlink(c.path() / "missing", c.path() / "TEn.DAT");
  put_file(c.path() / "elsewhere", "linked");
  fs::create_symlink(c.path() / "elsewhere", c.path() / "Ten.Dat");
  put_file(c.path() / "ten.dat", "lower case");
  put_file(c.path() / "tEN.DAT", "later in byte order");
  name_fcb("TEN     DAT");
  ASSERT_EQ(files.open_file(kFcbSegment, kFcb), 0);
  // The sizes tell which entry was opened: 6 is "linked", reached through the symbolic link
  // Ten.Dat.
  EXPECT_EQ(dword(fcb_field::kFileSize), 6u);

  fs::remove(c.path() / "Ten.Dat");
  name_fcb("TEN     DAT");
  ASSERT_EQ(files.open_file(kFcbSegment, kFcb), 0);
  // 19 is the length of "later in byte order", the content of tEN.DAT; ten.dat would have given
  // 10.
  EXPECT_EQ(dword(fcb_field::kFileSize), 19u);
}

// Both directories hold a file of the same DOS name but of different length, so the size in the
// FCB shows which drive was used.
TEST_F(FcbFilesTest, DriveLetterOpensFromItsOwnDirectory) {
  put_file(c.path() / "keys.dat", "on C");
  put_file(a.path() / "KEYS.DAT", "on drive A");
  // With no write permission for anyone, the file must still open, since an open for reading has
  // to work on a read-only file.
  fs::permissions(a.path() / "KEYS.DAT", fs::perms::owner_read | fs::perms::group_read);
  name_fcb("KEYS    DAT", 1);
  ASSERT_EQ(files.open_file(kFcbSegment, kFcb), 0);
  EXPECT_EQ(byte(fcb_field::kDrive), 1);
  EXPECT_EQ(dword(fcb_field::kFileSize), 10u);
  // Drive 0 goes to C's directory and its 4 bytes, "on C", while the first FCB is still open on
  // A:.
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
  // This gives "SUB/TEN DAT" a real file to hit if the slash were ever taken as a path separator;
  // its content is checked at the end.
  put_file(c.path() / "sub" / "TEN.DAT", "inner");
  const auto before = entries(c.path());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name11);
    name_fcb(test.name11, test.drive);
    const auto fcb = fcb_bytes();
    EXPECT_EQ(files.open_file(kFcbSegment, kFcb), 0xFF);
    EXPECT_EQ(fcb_bytes(), fcb);
    // MISSING.DAT is left out here because create would make it, and the listing compared after
    // the loop would then differ.
    if (test.create_refused) {
      EXPECT_EQ(files.create_file(kFcbSegment, kFcb), 0xFF);
      EXPECT_EQ(fcb_bytes(), fcb);
    }
  }
  EXPECT_EQ(entries(c.path()), before);
  EXPECT_EQ(file_content(c.path() / "sub" / "TEN.DAT"), "inner");
  EXPECT_EQ(entries(c.path() / "sub"), std::vector<std::string>{"TEN.DAT"});
  // Create gives a new file a lower-case name, so "../TEN" would have shown up one level higher as
  // ten.dat.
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
  // With record size 1 the random record is the byte offset. From 8, five records of a 10-byte
  // file give "89", count 2, AL 1 and a new position of 10. A count of 0 answers AL 0 wherever it
  // stands. FFF0h + 10h is 10000h, so a transfer that just fills the segment already answers 2.
  // Offset 3Eh of BIG.DAT holds 40h + 3Eh = 7Eh, "~".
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
    // 1000h paragraphs are 64 KB, so this is the memory straight after the DTA's segment, where a
    // transfer that ran on would land.
    fill(kDtaSegment + 0x1000, 0x0000, 0x10, 0xAA);
    open_bytewise(test.name11);
    // The position is set for each case because an open leaves the random record alone.
    set_random(test.random);
    files.set_disk_transfer_address(kDtaSegment, test.dta);
    const BlockAnswer answer = files.random_block_read(kFcbSegment, kFcb, test.count);
    EXPECT_EQ(answer.result, test.result);
    EXPECT_EQ(answer.count, test.records);
    EXPECT_EQ(dword(fcb_field::kRandomRecord), test.random_after);
    // A block is 128 records, so the sequential position follows the random one: 3Fh gives record
    // 63 of block 0.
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
  // Record 2 of size 4 starts at byte 8: "89" and two zeros fill it, it counts as a whole record,
  // and AL is 3. The "|" after the data shows that nothing is written beyond the last record. At
  // FFFEh only 2 bytes are left below the segment end, too few for a record of 4, so AL is 2 and
  // both stay as they were.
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
    // This is the top byte of the random record. With records of 80h bytes it must be ignored:
    // counted in, 55h would put the position far past the end of the file, yet the case expects
    // the file's first record.
    memory.write_byte(kFcbSegment, kFcb + 0x24, test.byte_24h);
    files.set_disk_transfer_address(kDtaSegment, test.dta);
    const BlockAnswer answer = files.random_block_read(kFcbSegment, kFcb, test.count);
    EXPECT_EQ(answer.result, test.result);
    EXPECT_EQ(answer.count, test.records);
    // Only the low three bytes are compared here; the fourth must come back as it was set, which
    // the next check sees to.
    EXPECT_EQ(dword(fcb_field::kRandomRecord) & 0xFFFFFF, test.random_after);
    EXPECT_EQ(byte(0x24), test.byte_24h);
    EXPECT_EQ(word(fcb_field::kRecordSize), test.record_size_after);
    EXPECT_EQ(bytes_at(kDtaSegment, test.dta, test.dta_after.size()), test.dta_after);
  }
}

// A failed read must leave the DTA and the position alone, so that the caller can repeat it. The
// result may be any error code but 2, which means the segment end.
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

  // The position is still 0, so the same ten records are asked for. The read comes back one byte
  // short, which is answered like the end of the file: AL 1 with the 9 records that came.
  files.faults().short_next_read = true;
  answer = files.random_block_read(kFcbSegment, kFcb, 10);
  EXPECT_EQ(answer.result, 1);
  EXPECT_EQ(answer.count, 9);

  // Back to the start, since the short read moved the position on and ten records would no longer
  // be left.
  set_random(0);
  answer = files.random_block_read(kFcbSegment, kFcb, 10);  // the switches act once
  EXPECT_EQ(answer.result, 0);
  EXPECT_EQ(answer.count, 10);
}

// A close with nothing open behind the FCB answers 0, both for a name that no file has and for a
// second close in a row.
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
    // Both passes read through the closed FCB. Without this second close, the write below meets
    // the file as that read found it again; with it, the write meets a closed FCB.
    if (!read_first) {
      ASSERT_EQ(files.close_file(kFcbSegment, kFcb), 0);
    }

    // The write aims at the start of the file, over bytes that exist, so one let through would
    // show as "WXYZ456789".
    set_random(0);
    put_bytes(kDtaSegment, kDta, "WXYZ");
    const BlockAnswer write = files.random_block_write(kFcbSegment, kFcb, 4);
    EXPECT_NE(write.result, 0);
    EXPECT_EQ(write.count, 0);
    EXPECT_EQ(file_content(c.path() / "TEN.DAT"), "0123456789");
    ASSERT_EQ(files.close_file(kFcbSegment, kFcb), 0);
  }
}

}  // namespace
}  // namespace farlim
