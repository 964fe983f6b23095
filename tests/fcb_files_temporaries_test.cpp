// The temporary that an FCB save writes before its close puts it in place: what a failed save,
// a signal during the close, a killed save and a second process saving the same file leave.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos/fcb_files.h"
#include "platform/host_files/host_files.h"
#include "tests/support/directory_entries.h"
#include "tests/support/fcb_files_fixture.h"
#include "tests/support/file_size_limit.h"

namespace farlim {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace farlim
