// A real machine for tests: a temporary directory with a machine image, the host platform over
// it, scripted keys from a file and the screen as the run left it.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/control_run.h"
#include "engine/engine_block.h"
#include "resident/engine_loader.h"
#include "platform/machine/host_platform.h"
#include "platform/machine/machine_image.h"
#include "platform/pc/pc_memory.h"
#include "platform/machine/placement.h"
#include "tests/support/key_files.h"
#include "tests/support/program_runner.h"

namespace farlim::testing {

struct RunOptions {
  std::vector<std::string> arguments;
  std::string keys;                 // bytes of standard input
  std::string dos_version = "5.00";
  std::map<char, std::string> drives;  // C defaults to the fixture's directory
  int input_fd = -1;                   // when set (a pipe, say), keys come from it, not from `keys`
  std::vector<KeyWord> stored_keys{};  // already in the BIOS keyboard buffer when the body starts
  std::string screen_dump{};           // FARLIM_SCREEN_DUMP
};

// Puts key words into the BIOS keyboard buffer as the keyboard interrupt does, at its tail.
inline void store_keys(Memory& memory, const std::vector<KeyWord>& keys) {
  constexpr Segment bios = pc::kBiosDataSegment;
  for (const KeyWord key : keys) {
    const Offset tail = memory.read_word(bios, 0x001C);
    memory.write_word(bios, tail, key);
    memory.write_word(bios, 0x001C, tail + 2 == 0x003E ? 0x001E : static_cast<Offset>(tail + 2));
  }
}

struct Outcome {
  std::optional<RunEnded> end;  // none when the body returned
  ScreenImage screen;
  std::string output;  // what the run wrote to standard output
  std::string row(int row) const {
    std::string text;
    for (int column = 0; column < kScreenColumns; ++column)
      text += static_cast<char>(screen.at(column, row).character);
    return text;
  }
  // The text of cells (column, row) .. (column + length - 1, row).
  std::string text_at(int column, int row, int length) const { return this->row(row).substr(column, length); }
};

class MachineFixture {
 public:
  MachineFixture() {
    char pattern[] = "/tmp/farlim-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) std::abort();
    dir_ = made;
  }
  ~MachineFixture() {
    std::error_code ignored;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }
  MachineFixture(const MachineFixture&) = delete;
  MachineFixture& operator=(const MachineFixture&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string image_path() const { return (dir_ / "machine").string(); }

  // Loads the engine into a fresh image, as `farlim` does.
  void load_engine(std::uint16_t free_words = placement::kDefaultFreeWords) {
    MachineImage image(image_path(), MachineImage::Mode::create_if_absent, false);
    farlim::load_engine(image, free_words);
  }

  // `f` on the engine block of the image as another process sees it; what f returns.
  template <typename F>
  auto with_block(F f) {
    MachineImage image = this->image();
    return f(block(image));
  }
  // The engine loaded into a fresh image, with `definitions` laid into its area.
  void load_engine_with(const Definitions& definitions,
                        std::uint16_t free_words = placement::kDefaultFreeWords) {
    load_engine(free_words);
    lay_definitions(definitions);
  }
  // Each definition appended at data_end, in order, as a store makes it, the free area laid
  // again after each.
  void lay_definitions(const Definitions& definitions) {
    with_block([&](EngineBlock block) {
      for (const auto& [key, words] : definitions) define(block, key, words);
    });
  }

  // The image as another process sees it (no lock), for looking at or laying out memory.
  MachineImage image() const {
    return MachineImage(image_path(), MachineImage::Mode::read_existing, false);
  }
  // The image file's bytes as they are now (empty when there is no such file).
  std::vector<std::uint8_t> image_bytes() const {
    if (!std::filesystem::is_regular_file(image_path())) return {};
    std::ifstream in(image_path(), std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  EngineBlock block(MachineImage& image) const {
    return EngineBlock(image, placement::kEngineSegment);
  }

  // Runs `body` on the host platform; by default the whole control program.
  Outcome run(const RunOptions& options,
              const std::function<void(HostPlatform&)>& body = [](HostPlatform& host) {
                run_control_program(host);
              }) {
    const std::filesystem::path keys = dir_ / ".keys";
    const std::filesystem::path output = dir_ / ".output";
    { std::ofstream(keys, std::ios::binary) << options.keys; }
    const int input_fd =
        options.input_fd >= 0 ? options.input_fd : ::open(keys.c_str(), O_RDONLY | O_CLOEXEC);
    const int output_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    HostConfig config;
    config.machine_path = image_path();
    config.arguments = options.arguments;
    config.input_fd = input_fd;
    config.output_fd = output_fd;
    config.dos_version = options.dos_version;
    config.drives = options.drives;
    if (!config.drives.count('C')) config.drives['C'] = dir_.string();
    config.screen_dump_path = options.screen_dump;
    Outcome outcome;
    {
      HostPlatform host(config);
      store_keys(host, options.stored_keys);
      try {
        body(host);
      } catch (const RunEnded& end) {
        outcome.end = end;
        host.conclude(end);
      }
      outcome.screen = host.video().image();
    }
    if (input_fd != options.input_fd) ::close(input_fd);
    ::close(output_fd);
    std::ifstream in(output, std::ios::binary);
    outcome.output.assign(std::istreambuf_iterator<char>(in), {});
    return outcome;
  }

 private:
  std::filesystem::path dir_;
};

// Waits until another process (a farlim1 at its menu) holds the image's control program lock;
// false when none came to hold it.
inline bool lock_held_by_another(const std::string& image_path) {
  MachineImage image(image_path, MachineImage::Mode::read_existing, false);
  return eventually([&image] {
    if (!image.try_lock()) return true;
    image.unlock();
    return false;
  });
}

}  // namespace farlim::testing
