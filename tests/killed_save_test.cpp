// A save killed outright (SIGKILL, which nothing can catch) at each step of writing its file: a
// child process runs the real "/s" and stops itself at the step, and the test kills it there.
// The file it was to replace stays whole until the rename, and the new file is whole after it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/control_run.h"
#include "tests/support/key_files.h"
#include "tests/support/machine_fixture.h"
#include "platform/dos/fcb_files.h"

namespace farlim {
namespace {

using testing::Bytes;
using testing::key_a;
using testing::key_b;
using testing::key_c;
using testing::key_d;
using testing::key_e;
using testing::key_f1;

struct Step {
  SaveStep step;
  const char* what;
  bool placed;  // the new file is in place
};

// In the order of a save.
const Step kSteps[] = {
    {SaveStep::written, "after the first definition write", false},
    {SaveStep::closing, "after the last write, before the close", false},
    {SaveStep::synced, "after the sync, before the file has a name", false},
    {SaveStep::named, "with a temporary name, before the rename", false},
    {SaveStep::placed, "after the rename", true},
};

class KilledSave : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.load_engine_with(
        {{key_a, {key_b, key_c}}, {key_d, {key_e}}, {key_f1, {key_a, key_a, key_a}}});
  }

  // Every entry of the directory but the fixture's own files.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(machine.dir())) {
      const std::string name = entry.path().filename().string();
      if (name != "machine" && name != ".keys" && name != ".output") names.push_back(name);
    }
    return names;
  }

  // Runs "keys.kdf /s" in a child that stops at `step`; kills it there. Whether it stopped.
  bool kill_save_at(SaveStep step, bool named) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      machine.run({{"keys.kdf", "/s"}, "", "5.00", {}}, [step, named](HostPlatform& host) {
        host.faults().stop_at = step;
        host.faults().named_temporaries = named;
        run_control_program(host);
      });
      ::_exit(0);  // never reached the step
    }
    int status = 0;
    ::waitpid(child, &status, WUNTRACED);
    const bool stopped = WIFSTOPPED(status);
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return stopped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  testing::MachineFixture machine;
};

TEST_F(KilledSave, LeavesTheOldFileWholeOrTheNewOneWhole) {
  const Bytes old_file(5000, 'o');
  const Bytes new_file = testing::key_file(
      {{key_a, {key_b, key_c}}, {key_d, {key_e}}, {key_f1, {key_a, key_a, key_a}}});
  // An unnamed temporary (the host's O_TMPFILE) has a name only in the instant before the
  // rename; a named one, where the host has no unnamed files, from the create on.
  for (const bool named : {false, true}) {
    for (const Step& step : kSteps) {
      SCOPED_TRACE(std::string(step.what) + (named ? ", named temporary" : ""));
      testing::write_file(machine.dir() / "keys.kdf", old_file);
      ASSERT_TRUE(kill_save_at(step.step, named));
      EXPECT_EQ(testing::read_file(machine.dir() / "keys.kdf"), step.placed ? new_file : old_file);
      const std::vector<std::string> left = entries();
      if (step.placed || (!named && step.step != SaveStep::named)) {
        EXPECT_EQ(left, std::vector<std::string>{"keys.kdf"});
        continue;
      }
      // A hidden temporary that no FCB name can open, and that the next save of the file
      // removes (the one after the last step before the rename shows it).
      ASSERT_EQ(left.size(), 2u);
      for (const std::string& name : left)
        EXPECT_TRUE(name == "keys.kdf" || name.rfind(".keys.kdf.farlim-", 0) == 0) << name;
      // By the time a user saves again after a kill, its temporary is old.
      for (const std::string& name : left)
        if (name != "keys.kdf")
          std::filesystem::last_write_time(machine.dir() / name,
                                           std::filesystem::file_time_type::clock::now() -
                                               std::chrono::hours(1));
    }
  }
}

}  // namespace
}  // namespace farlim
