// The signals of a front end that serves on: a mapped file cut short under it is survived, a
// stop by job control waits for its wait, and a second ending signal too where asked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "platform/signals/signals.h"
#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

// Runs `body` in a child with the handlers of a run installed; its exit status, or -1 when it
// did not exit.
int in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    end_runs_at_next_wait();
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool wake_readable() {
  pollfd request{signal_wake_fd(), POLLIN, 0};
  return ::poll(&request, 1, 0) == 1;
}

// A page of a file, mapped shared, and the file then cut to nothing.
volatile unsigned char* cut_mapping(const std::filesystem::path& path, unsigned char fill) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, 4096) != 0) return nullptr;
  void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return nullptr;
  static_cast<unsigned char*>(mapped)[10] = fill;
  ::close(fd);
  return static_cast<volatile unsigned char*>(mapped);
}

TEST(Signals, AMappingCutShortUnderASurvivableGuardReadsAsZeros) {
  testing::MachineFixture scratch;
  const std::filesystem::path first = scratch.dir() / "first", second = scratch.dir() / "second";
  const int status = in_child([&] {
    volatile unsigned char* lost = cut_mapping(first, 7);
    volatile unsigned char* kept = cut_mapping(second, 9);
    if (!lost || !kept) return 10;
    // Two at once: a front end maps the new image before it lets go of the old one.
    if (!guard_mapping_survivable(const_cast<unsigned char*>(lost), 4096) ||
        !guard_mapping_survivable(const_cast<unsigned char*>(kept), 4096))
      return 11;
    if (guard_mapping_survivable(const_cast<unsigned char*>(lost), 4096)) return 12;  // twice
    if (mapping_lost(const_cast<unsigned char*>(lost)) || lost[10] != 7) return 13;
    std::filesystem::resize_file(first, 0);
    if (lost[10] != 0) return 14;  // the fault, survived: zeros from now on
    if (!mapping_lost(const_cast<unsigned char*>(lost))) return 15;
    lost[11] = 5;  // and writable, to no file
    if (lost[11] != 5) return 16;
    if (mapping_lost(const_cast<unsigned char*>(kept)) || kept[10] != 9) return 17;
    unguard_mapping(const_cast<unsigned char*>(lost));
    if (mapping_lost(const_cast<unsigned char*>(lost))) return 18;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(Signals, AStopByJobControlWaitsForTheWaitAndTheProcessThenStops) {
  const pid_t child = ::fork();
  if (child == 0) {
    end_runs_at_next_wait();
    stop_at_next_wait();
    struct sigaction ttou {};
    sigaction(SIGTTOU, nullptr, &ttou);
    if (ttou.sa_handler != SIG_IGN) ::_exit(10);  // its own messages never stop it
    if (stop_pending() || wake_readable()) ::_exit(11);
    std::raise(SIGTSTP);
    if (!stop_pending() || !wake_readable()) ::_exit(12);  // recorded, still running
    drain_signal_wake();
    stop_now();  // stops here; continued, it goes on
    if (stop_pending()) ::_exit(13);
    std::raise(SIGTTIN);
    if (!stop_pending() || pending_signal() != 0) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  ::kill(child, SIGCONT);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Signals, ASecondEndingSignalWaitsTooWhereAsked) {
  const int status = in_child([] {
    let_second_signal_wait();
    std::raise(SIGTERM);
    std::raise(SIGINT);
    return pending_signal() == SIGTERM && wake_readable() ? 0 : 10;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace farlim
