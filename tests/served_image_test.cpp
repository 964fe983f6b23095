// The image a front end serves all day, through what happens to its file: a backup copied over
// it, a new file moved into its place, a moment when it is short, a FIFO, no engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host_error.h"
#include "platform/signals/signals.h"
#include "resident/front_end_image.h"
#include "resident/key_translator.h"
#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

using testing::MachineFixture;

constexpr KeyWord kF1 = 0x3B00;

// The words that replace F1 in the served image now; none when it passes.
std::vector<KeyWord> f1_replaced(const ServedImage& image) {
  std::vector<KeyWord> words;
  replace_key_word(image, kF1, [] { return false; }, words);
  return words;
}

class ServedImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backup_.load_engine_with({{kF1, {0x1E61}}});  // F1 = "a"
    machine_.load_engine_with({{kF1, {0x3062}}});  // F1 = "b"
  }
  ServedImage serve() {
    return ServedImage(machine_.image_path(), MachineImage::FinalLink::followed, "farlim test");
  }

  MachineFixture machine_, backup_;
};

TEST_F(ServedImageTest, ABackupCopiedOverItIsServedOnceWholeAndTheShortMomentPassesEveryKey) {
  ServedImage image = serve();
  ASSERT_EQ(f1_replaced(image), std::vector<KeyWord>{0x3062});
  ::testing::internal::CaptureStderr();
  // The copy's first moment: the file emptied, then written.
  std::filesystem::resize_file(machine_.image_path(), 0);
  EXPECT_FALSE(image.refresh());
  EXPECT_TRUE(f1_replaced(image).empty());
  EXPECT_FALSE(image.refresh());  // said once
  std::filesystem::copy_file(backup_.image_path(), machine_.image_path(),
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(image.refresh());
  EXPECT_EQ(f1_replaced(image), std::vector<KeyWord>{0x1E61});
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(told,
            "farlim test: machine image " + machine_.image_path() + ": size is 0 bytes, a machine "
            "image has " + std::to_string(pc::kImageBytes) +
            "; every key passes as typed until it can be used again\n"
            "farlim test: machine image " + machine_.image_path() + ": served again\n");
}

TEST_F(ServedImageTest, ANewFileMovedIntoItsPlaceIsServedSilently) {
  ServedImage image = serve();
  const std::string moved = machine_.dir() / "machine.new";
  std::filesystem::copy_file(backup_.image_path(), moved);
  std::filesystem::rename(moved, machine_.image_path());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(image.refresh());
  EXPECT_EQ(f1_replaced(image), std::vector<KeyWord>{0x1E61});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Cut short between two looks: the touch of the lost part reads zeros, no signal ends the run
// (whose handlers a front end has), and the next look opens it again.
TEST_F(ServedImageTest, ACutUnderTheMappingIsSurvivedAndSeenAtTheNextLook) {
  const pid_t child = ::fork();
  if (child == 0) {
    end_runs_at_next_wait();
    ServedImage image = serve();
    std::filesystem::resize_file(machine_.image_path(), 4096);
    if (!f1_replaced(image).empty()) ::_exit(10);
    if (image.refresh()) ::_exit(11);
    std::filesystem::resize_file(machine_.image_path(), 0);
    std::filesystem::copy_file(backup_.image_path(), machine_.image_path(),
                               std::filesystem::copy_options::overwrite_existing);
    if (!image.refresh() || f1_replaced(image) != std::vector<KeyWord>{0x1E61}) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ServedImageTest, WhatCannotBeServedPassesEveryKeyUntilItCan) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> put;  // in the image's place
    std::string told;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "not a regular file"},
      {"nothing", [](const std::string&) {}, "it is not there"},
      {"a PC without the engine",
       [](const std::string& path) {
         MachineImage(path, MachineImage::Mode::create_if_absent, false);
       },
       "it holds no engine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServedImage image = serve();
    std::filesystem::remove(machine_.image_path());
    c.put(machine_.image_path());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(image.refresh());
    EXPECT_TRUE(f1_replaced(image).empty());
    EXPECT_FALSE(image.control_program_process());
    EXPECT_FALSE(image.lock_waiting());  // nothing to store into
    std::filesystem::remove(machine_.image_path());
    std::filesystem::copy_file(backup_.image_path(), machine_.image_path());
    EXPECT_TRUE(image.refresh());
    EXPECT_EQ(f1_replaced(image), std::vector<KeyWord>{0x1E61});
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find(": " + c.told + "; every key passes as typed"), std::string::npos) << told;
    EXPECT_NE(told.find("served again"), std::string::npos) << told;
    machine_.load_engine_with({{kF1, {0x3062}}});
  }
}

TEST_F(ServedImageTest, AnImageThatCannotBeUsedAtTheStartIsRefused) {
  std::filesystem::resize_file(machine_.image_path(), 100);
  EXPECT_THROW(serve(), HostError);
}

}  // namespace
}  // namespace farlim
