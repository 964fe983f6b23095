// `farlim run` as a user runs it from a shell, on a machine image of its own: the session with
// its command given, a shell command line with the programs' paths, and definitions loaded as a
// user loads them. The session's and the keys' tests stand on it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_block.h"
#include "platform/machine/machine_image.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace farlim::testing {

class FarlimRun : public ::testing::Test {
 protected:
  // farlim run -- COMMAND..., with `input` as its whole standard input.
  ProgramResult run(const std::vector<std::string>& command, const std::string& input = "",
                    std::vector<std::string> environment = {}) {
    environment.push_back("FARLIM_MACHINE=" + machine.image_path());
    return run_program(FARLIM_PATH, arguments(command), environment, machine.dir(), input);
  }
  // A shell command line in the fixture's directory, with the programs' paths in $FARLIM and
  // $FARLIM1.
  ProgramResult shell(const std::string& command, const std::string& input = "") {
    return run_program(
        "/bin/sh", {"-c", "cd \"$0\" && " + command, machine.dir().string()},
        {"FARLIM=" + std::string(FARLIM_PATH), "FARLIM1=" + std::string(FARLIM1_PATH),
         "FARLIM_MACHINE=" + machine.image_path()},
        machine.dir(), input);
  }
  std::unique_ptr<RunningProgram> start(const std::vector<std::string>& command,
                                        std::vector<std::string> environment = {},
                                        bool input_packets = false) {
    environment.push_back("FARLIM_MACHINE=" + machine.image_path());
    return std::make_unique<RunningProgram>(FARLIM_PATH, arguments(command), environment,
                                            machine.dir(), input_packets);
  }
  // The definitions of a farlim-keys text, loaded as a user loads them (the engine loaded first
  // when the image has none).
  void define(const std::string& text) {
    if (!engine_loaded()) machine.load_engine();
    write_file("keys.txt", text);
    const ProgramResult compiled = run_program(
        FARLIM_KEYS_PATH, {"compile", path("keys.txt"), "-o", path("KEYS.KDF")}, {}, machine.dir());
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    const ProgramResult loaded = shell("\"$FARLIM1\" KEYS.KDF /l");
    ASSERT_NE(loaded.out.find("File loaded"), std::string::npos) << loaded.out << loaded.err;
  }
  static std::vector<std::string> arguments(const std::vector<std::string>& command) {
    std::vector<std::string> all = {"run", "--"};
    all.insert(all.end(), command.begin(), command.end());
    return all;
  }
  std::string path(const std::string& name) const { return (machine.dir() / name).string(); }
  std::string file(const std::string& name) const {
    return RunningProgram::read_file(machine.dir() / name);
  }
  void write_file(const std::string& name, const std::string& bytes) const {
    std::ofstream(machine.dir() / name, std::ios::binary) << bytes;
  }
  bool engine_loaded() const {
    MachineImage image(machine.image_path(), MachineImage::Mode::read_existing, false);
    return find_engine(image).has_value();
  }

  MachineFixture machine;
};

}  // namespace farlim::testing
