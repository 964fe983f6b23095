// Whole host files for farlim-keys: a capped read, and a write that replaces a file in one step
// or, failing, leaves it and no temporary behind.
#include "platform/host_files/host_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/directory_entries.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/linked_files.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace farlim {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

using testing::entries;

class HostFilesTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return machine.dir() / name; }
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(at(name), std::ios::binary) << content;
  }
  std::string content(const std::string& name) const {
    return testing::RunningProgram::read_file(at(name));
  }
  testing::MachineFixture machine;  // for its temporary directory
};

TEST_F(HostFilesTest, AReadTakesTheWholeFileUpToItsCap) {
  put("small", std::string(100, 'x'));
  EXPECT_EQ(read_host_file(at("small"), 100).bytes, std::string(100, 'x'));
  const HostFileRead over = read_host_file(at("small"), 99);
  EXPECT_FALSE(over.bytes);
  EXPECT_TRUE(over.too_large);
  EXPECT_FALSE(read_host_file(at("missing"), 100).bytes);
  EXPECT_FALSE(read_host_file(machine.dir(), 100).bytes);
}

// The cap bounds what is read, not what is set aside beforehand: a small file reads under a cap
// far larger than memory. A pipe has no size to refuse it by, so its excess shows as it comes.
TEST_F(HostFilesTest, AReadSetsAsideWhatTheFileHoldsNotItsCap) {
  constexpr std::size_t kHuge = std::size_t{1} << 40;
  put("small", "abc");
  EXPECT_EQ(read_host_file(at("small"), kHuge).bytes, "abc");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  const auto old_handler = std::signal(SIGPIPE, SIG_IGN);  // a reader that stops at the cap
  struct Case {
    std::size_t written;
    std::size_t cap;
  };
  const Case cases[] = {
      {100, 100}, {100, 99}, {0, 10}, {300'000, kHuge}, {300'000, 299'999}, {300'000, 150'000},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.written) + " bytes through a pipe, cap " +
                 std::to_string(test.cap));
    const std::string content(test.written, 'p');
    std::thread writer([&] {
      const int fd = ::open(at("fifo").c_str(), O_WRONLY | O_CLOEXEC);
      for (std::size_t done = 0; fd >= 0 && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, std::min<std::size_t>(
                                                                 4096, content.size() - done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (fd >= 0) ::close(fd);
    });
    const HostFileRead read = read_host_file(at("fifo"), test.cap);
    writer.join();
    EXPECT_EQ(read.too_large, test.written > test.cap);
    if (test.written <= test.cap)
      EXPECT_EQ(read.bytes, content);
    else
      EXPECT_FALSE(read.bytes);
  }
  std::signal(SIGPIPE, old_handler);
}

// A temporary is taken for one a killed save left only when no writer holds it and it is old:
// a writer's create and its lock are two steps, and another process may look in between.
TEST_F(HostFilesTest, OnlyOldTemporariesThatNoWriterHoldsAreAbandoned) {
  struct Case {
    const char* what;
    bool old;
    bool held;
    bool removed;
  };
  const Case cases[] = {
      {"old, held by no writer", true, false, true},
      {"just made, not yet locked", false, false, false},
      {"old, still held by its writer", true, true, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    TemporaryFile file = create_temporary_file(machine.dir(), "keys", true);
    ASSERT_GE(file.fd, 0);
    const fs::path path = at(file.name);
    if (!test.held) ::close(file.fd);
    if (test.old)
      fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(11));
    remove_abandoned_temporaries(machine.dir(), "keys");
    EXPECT_EQ(fs::exists(path), !test.removed);
    if (test.held) ::close(file.fd);
    fs::remove(path);
  }
}

TEST_F(HostFilesTest, AWriteReplacesTheFileKeepingItsMode) {
  put("keys", "old");
  ::chmod(at("keys").c_str(), 0640);
  std::string error;
  ASSERT_TRUE(write_host_file(at("keys"), bytes_of("new content"), error)) << error;
  EXPECT_EQ(content("keys"), "new content");
  EXPECT_EQ(fs::status(at("keys")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(write_host_file(at("fresh"), bytes_of("x"), error)) << error;
  EXPECT_EQ(entries(machine.dir()), (std::vector<std::string>{"fresh", "keys"}));
}

// A write is on the disk before it succeeds: the new file and then its directory are synced,
// as every program leaves the host files' tuning (only the fuzz targets turn syncs off).
TEST_F(HostFilesTest, AWriteSyncsTheFileAndItsDirectory) {
  ASSERT_TRUE(host_file_tuning().sync);
  const std::uint64_t before = host_file_tuning().syncs;
  std::string error;
  ASSERT_TRUE(write_host_file(at("keys"), bytes_of("content"), error)) << error;
  EXPECT_EQ(host_file_tuning().syncs - before, 2u);
}

// A replaced file's mode that the new file cannot take fails the write, as any other step does:
// the old file stays and no temporary is left. No real means makes that fchmod fail on demand.
TEST_F(HostFilesTest, AModeThatCannotBeKeptFailsTheWrite) {
  put("keys", "old");
  std::string error;
  host_file_faults().mode_change.fail_call(2);
  ASSERT_TRUE(write_host_file(at("fresh"), bytes_of("x"), error)) << error;  // takes no mode
  ASSERT_TRUE(write_host_file(at("keys"), bytes_of("first"), error)) << error;
  EXPECT_FALSE(write_host_file(at("keys"), bytes_of("second"), error));
  EXPECT_NE(error.find(std::strerror(EPERM)), std::string::npos) << error;
  EXPECT_EQ(content("keys"), "first");
  EXPECT_EQ(entries(machine.dir()), (std::vector<std::string>{"fresh", "keys"}));
  ASSERT_TRUE(write_host_file(at("keys"), bytes_of("third"), error)) << error;  // once only
  EXPECT_EQ(content("keys"), "third");
}

// A write onto a symbolic link goes through it, as editors save: the file that it leads to gets
// the new content and keeps its mode, the link stays, and no temporary is left on either side.
TEST_F(HostFilesTest, AWriteThroughASymbolicLinkReplacesTheFileItLeadsTo) {
  for (const testing::LinkCase& test : testing::kLinkCases) {
    SCOPED_TRACE(test.what);
    const testing::LinkTargetDirectory elsewhere(test.other_filesystem);
    if (!elsewhere.available()) continue;
    const fs::path link = at("keys");
    const fs::path file = testing::lay_link(test, link, elsewhere.path());
    const fs::path link_text = fs::read_symlink(link);
    std::string error;
    ASSERT_TRUE(write_host_file(link, bytes_of("new"), error)) << error;
    ASSERT_EQ(fs::symlink_status(link).type(), fs::file_type::symlink);
    EXPECT_EQ(fs::read_symlink(link), link_text);
    EXPECT_EQ(testing::RunningProgram::read_file(file), "new");
    if (!test.dangling) {
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    EXPECT_EQ(entries(machine.dir()), std::vector<std::string>{"keys"});
    EXPECT_EQ(entries(elsewhere.path()), (test.chained ? std::vector<std::string>{"middle", "real"}
                                                       : std::vector<std::string>{"real"}));
    fs::remove(link);
  }
  fs::create_symlink("loop", at("loop"));  // a link that leads nowhere is no file to replace
  std::string error;
  EXPECT_FALSE(write_host_file(at("loop"), bytes_of("x"), error));
  EXPECT_EQ(error, std::strerror(ELOOP));
  EXPECT_EQ(fs::read_symlink(at("loop")), "loop");
}

TEST_F(HostFilesTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  put("keys", "old");
  std::string error;
  {
    testing::FileSizeLimit limit(10);  // the host refuses to grow the temporary past 10 bytes
    EXPECT_FALSE(write_host_file(at("keys"), bytes_of(std::string(100, 'y')), error));
  }
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(content("keys"), "old");
  EXPECT_EQ(entries(machine.dir()), std::vector<std::string>{"keys"});
  fs::create_directory(at("dir"));
  EXPECT_FALSE(write_host_file(at("dir"), bytes_of("x"), error));  // a directory stays
  EXPECT_FALSE(write_host_file(at("none") / "keys", bytes_of("x"), error));
  EXPECT_EQ(entries(machine.dir()), (std::vector<std::string>{"dir", "keys"}));
}

}  // namespace
}  // namespace farlim
