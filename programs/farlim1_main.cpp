// farlim1: the control program of the FARLIM engine.
#include <cstdio>

#include "driver/control_run.h"
#include "platform/machine/host_platform.h"
#include "platform/terminal/terminal_mode.h"

int main(int argc, char** argv) {
  using namespace farlim;
  install_signal_handlers();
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
