// DOS drives on the host: drive C is the working directory, further letters map to directories.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace farlim {

class DriveMap {
 public:
  static constexpr std::uint8_t kDefaultDrive = 3;  // C:

  // C: is the working directory; FARLIM_DRIVE_A ... FARLIM_DRIVE_Z (other than C) add letters.
  static DriveMap from_environment();

  // Letters (either case) to directories; C: is the working directory unless given here.
  // An empty directory leaves its letter without a drive.
  explicit DriveMap(const std::map<char, std::string>& directories = {});

  // Drive numbers as the FCB has them: 1 = A: ... 26 = Z:, 0 = the default drive.
  bool exists(std::uint8_t number) const;
  std::optional<std::filesystem::path> directory(std::uint8_t number) const;

 private:
  std::array<std::optional<std::filesystem::path>, 27> directories_;  // index = drive number
};

}  // namespace farlim
