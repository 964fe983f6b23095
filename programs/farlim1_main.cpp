// farlim1: the control program of the FARLIM engine.
#include <cstdio>
#include <cstring>

#include "driver/control_run.h"
#include "platform/machine/host_platform.h"
#include "platform/signals/signals.h"

namespace {

constexpr const char* kUsage =
    "usage: farlim1 [FILE] [/d | /k | /c | /s | /l | /m | /m/o | /t | /u]\n"
    "The control program of the FARLIM engine: the menu, or the one action of the\n"
    "option (the first / of the command line and the lower-case letter after it):\n"
    "  /d directory of defined keys   /k translation of one key\n"
    "  /c clear all definitions       /t switch the engine on or off\n"
    "  /s save to FILE                /l load FILE\n"
    "  /m merge FILE                  /m/o merge FILE, replacing duplicates\n"
    "  /u unload the engine (DOS 1.x only)\n"
    "FILE is a key definition file (drive C: is the current directory). The machine\n"
    "image is FARLIM_MACHINE, or $XDG_STATE_HOME/farlim/machine. See farlim1(1).\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace farlim;
  // Only a lone --help or --version is the host's: any other command line is the DOS command
  // tail, and no command line of the DOS program begins with "--".
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("farlim1 %s\n", FARLIM_VERSION);
    return 0;
  }
  end_runs_at_next_wait();
  try {
    HostPlatform host(HostConfig::from_environment(argc, argv));
    try {
      run_control_program(host);
    } catch (const RunEnded& end) {
      return host.conclude(end);
    }
  } catch (const HostError& error) {
    std::fprintf(stderr, "farlim1: %s\n", error.what());
    return 2;
  }
}
