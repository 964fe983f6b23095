// Which process runs a control program on an image, and whether a front end serves it: the two
// questions every engine asks at a key, answered by the kernel's locks.
#include "platform/machine/engine_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/machine/machine_image.h"
#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

TEST(ControlProgramProcess, IsTheProcessThatOpenedTheImageExclusive) {
  testing::MachineFixture machine;
  machine.load_engine();
  MachineImage watcher(machine.image_path(), MachineImage::Mode::read_existing, false);
  EXPECT_EQ(watcher.control_program_process(), std::nullopt);
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MachineImage control(machine.image_path(), MachineImage::Mode::read_existing, true);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1) _exit(1);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(watcher.control_program_process(), std::optional<long>(child));
  // A store's short hold of the lock is no control program.
  ASSERT_EQ(write(release[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(watcher.control_program_process(), std::nullopt);
  ASSERT_TRUE(watcher.try_lock());
  EXPECT_EQ(watcher.control_program_process(), std::nullopt);
  watcher.unlock();
}

TEST(EngineServing, IsSeenWhileHeldAndGoneAfter) {
  testing::MachineFixture machine;
  ServedCheck check(machine.image_path());
  EXPECT_FALSE(check.served());
  {
    EngineServing one(machine.image_path());
    EngineServing two(machine.image_path());  // shared: two front ends may hold it
    EXPECT_TRUE(check.served());
  }
  EXPECT_FALSE(check.served());
  EXPECT_TRUE(std::filesystem::exists(engine_lock_path(machine.image_path())));
}

// The file removed (a clean-up, a state directory restored) and made again by the next front end:
// the check asks the file that the path names now, not the one it found before.
TEST(EngineServing, IsSeenOnTheFileMadeAgainInPlaceOfTheOldOne) {
  testing::MachineFixture machine;
  ServedCheck check(machine.image_path());
  { EngineServing before(machine.image_path()); }
  EXPECT_FALSE(check.served());
  ASSERT_TRUE(std::filesystem::remove(engine_lock_path(machine.image_path())));
  EngineServing again(machine.image_path());
  EXPECT_TRUE(check.served());
}

TEST(EngineServing, RefusesALinkInPlaceOfItsFile) {
  testing::MachineFixture machine;
  const std::filesystem::path target = machine.dir() / "other";
  std::filesystem::create_symlink(target, engine_lock_path(machine.image_path()));
  EXPECT_THROW(EngineServing(machine.image_path()), HostError);
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace farlim
