// The fixture of the farlim-keys show and edit tests: a real machine image with the example
// definitions loaded, farlim-keys and farlim1 run as a user runs them, editors that are small
// shell scripts, and what an edit leaves in its temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/definition_area.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace farlim::testing {

namespace fs = std::filesystem;

// An editor's edit: F1 types pwd.
constexpr const char* kF1Pwd = R"(sed -i 's/^F1 = .*/F1 = "pwd" CR/' "$1")";
// That edit, and a definition that leaves no room for the text in the area: the load's room test
// refuses it.
inline const std::string kF1PwdTooBigToLoad =
    kF1Pwd + std::string("\necho \"x = \\\"$(printf '%09000d' 0)\\\"\" >> \"$1\"");

inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
// Whether the text has this whole line.
inline bool has_line(const std::string& text, const std::string& line) {
  return has("\n" + text, "\n" + line + "\n");
}

class FarlimKeysLive : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(files());
    fs::create_directory(temporary());
    machine.load_engine();
    ASSERT_EQ(keys({"compile", example(), "-o", (files() / "FIRST.KDF").string()}).status, 0);
    ASSERT_EQ(farlim1({"E:FIRST.KDF", "/l"}).status, 0);
    example_text = show().out;
    ASSERT_NE(example_text.find("F1 = \"ls -l\" CR\n"), std::string::npos) << example_text;
  }

  static std::string example() { return std::string(FARLIM_EXAMPLES_DIR) + "/first.keys"; }
  fs::path files() const { return machine.dir() / "files"; }
  // TMPDIR, with a name that a shell would break apart or expand if it ever parsed it.
  fs::path temporary() const { return machine.dir() / "tmp dir 'q' $HOME"; }

  std::vector<std::string> environment(const std::vector<std::string>& more) const {
    std::vector<std::string> all = {"FARLIM_MACHINE=" + machine.image_path(),
                                    "FARLIM_DRIVE_E=" + files().string(),
                                    "TMPDIR=" + temporary().string(),
                                    "FARLIM1_PROGRAM=" FARLIM1_PATH,
                                    "VISUAL",
                                    "EDITOR"};
    for (const std::string& entry : more) {
      const std::string name = entry.substr(0, entry.find('='));
      std::erase_if(all, [&](const std::string& given) {
        return given.substr(0, given.find('=')) == name;
      });
      all.push_back(entry);
    }
    return all;
  }
  ProgramResult keys(const std::vector<std::string>& arguments,
                     const std::vector<std::string>& more = {}) {
    return run_program(FARLIM_KEYS_PATH, arguments, environment(more), machine.dir());
  }
  ProgramResult show() { return keys({"show"}); }
  ProgramResult edit(const std::vector<std::string>& more) { return keys({"edit"}, more); }
  ProgramResult farlim1(const std::vector<std::string>& arguments, std::string_view input = {}) {
    return run_program(
        FARLIM1_PATH, arguments,
        environment({"FARLIM_SCREEN_DUMP=" + (machine.dir() / "screen").string()}),
        machine.dir(), input);
  }
  // A row of the screen that the last farlim1 run left.
  std::string row(int row) const {
    const std::string dump = RunningProgram::read_file(machine.dir() / "screen");
    std::string text;
    for (int column = 0; column < kScreenColumns; ++column)
      text += dump.at(static_cast<std::size_t>(2 * (row * kScreenColumns + column)));
    return text;
  }

  // A farlim1 at its menu, waiting for a key (one left open in another terminal): it holds the
  // image's lock until it is given "r".
  std::unique_ptr<RunningProgram> farlim1_at_its_menu() {
    auto running = std::make_unique<RunningProgram>(
        FARLIM1_PATH, std::vector<std::string>{}, environment({}), machine.dir());
    EXPECT_TRUE(lock_held_by_another(machine.image_path()));
    return running;
  }
  static void end_menu(RunningProgram& farlim1) {
    farlim1.write_input("r");
    EXPECT_EQ(farlim1.finish().status, 0);
  }

  // An executable shell script in the test's directory; its path.
  std::string script(const std::string& name, const std::string& body) const {
    const fs::path path = machine.dir() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  std::vector<std::string> left_in_temporary() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temporary()))
      names.push_back(entry.path().filename());
    return names;
  }
  // The example text with F1's line as kF1Pwd edits it.
  std::string edited_text() const {
    std::string text = example_text;
    return text.replace(text.find("F1 = \"ls -l\" CR"), 15, "F1 = \"pwd\" CR");
  }
  // An edit that nothing loaded left its text, the one file in TMPDIR (the directory a load reads
  // from is gone), named where the user reads (a terminal may wrap the name), and with this
  // line; the text is removed then.
  void expect_kept(const std::string& said, const std::string& line) {
    const std::vector<std::string> left = left_in_temporary();
    ASSERT_EQ(left.size(), 1u);
    const fs::path kept = temporary() / left.front();
    std::string unwrapped = said;
    std::erase(unwrapped, '\n');
    EXPECT_TRUE(has(unwrapped, "farlim-keys: your edit is kept in " + kept.string() +
                                   "farlim-keys: the definitions are unchanged"))
        << said;
    EXPECT_TRUE(has_line(RunningProgram::read_file(kept), line));
    fs::remove(kept);
  }

  // The definition segment as the image holds it.
  std::vector<std::uint8_t> area() const {
    const std::vector<std::uint8_t> image = machine.image_bytes();
    const std::size_t start = static_cast<std::size_t>(placement::kDefsSegment) * 16;
    return std::vector<std::uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(start),
                                     image.begin() + static_cast<std::ptrdiff_t>(start + 0x10000));
  }

  MachineFixture machine;
  std::string example_text;
};

}  // namespace farlim::testing
