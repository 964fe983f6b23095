/*
 * Turns DOS drive numbers into host directories through a table that the constructor fills and the
 * lookups only read. Changes to the environment after that have no effect until a new map is
 * built.
 */
#include "platform/dos/drives.h"

#include <cstdlib>
#include <system_error>

namespace farlim {
namespace {

std::filesystem::path working_directory() {
  // The error-code overload does not throw; the fallback "." follows any later change of the
  // process's directory.
  std::error_code error;
  std::filesystem::path here = std::filesystem::current_path(error);
  return error ? std::filesystem::path(".") : here;
}

// Relative directories are taken from the working directory at start, as a shell would.
std::filesystem::path absolute_directory(const std::string& text) {
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(text, error);
  return error ? std::filesystem::path(text) : full;
}

}  // namespace

DriveMap DriveMap::from_environment() {
  std::map<char, std::string> directories;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (letter == 'C') continue;
    const std::string name = std::string("FARLIM_DRIVE_") + letter;
    if (const char* value = std::getenv(name.c_str())) directories[letter] = value;
  }
  return DriveMap(directories);
}

DriveMap::DriveMap(const std::map<char, std::string>& directories) {
  directories_[kDefaultDrive] = working_directory();
  for (const auto& [letter, directory] : directories) {
    const char upper =
        (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
    if (upper < 'A' || upper > 'Z') continue;
    // 'd' becomes 'D' and lands in slot 68 - 65 + 1 = 4. Keys come in ascending order, so 'd'
    // overrides 'D' when both are given.
    auto& slot = directories_[static_cast<std::size_t>(upper - 'A' + 1)];
    if (directory.empty())
      slot.reset();
    else
      slot = absolute_directory(directory);
  }
}

bool DriveMap::exists(std::uint8_t number) const { return directory(number).has_value(); }

std::optional<std::filesystem::path> DriveMap::directory(std::uint8_t number) const {
  // Slot 0 is never filled, so 0 must become 3 before the lookup.
  if (number == 0) number = kDefaultDrive;
  // A byte can hold up to 255, but the last slot is 26.
  if (number >= directories_.size()) return std::nullopt;
  return directories_[number];
}

}  // namespace farlim
