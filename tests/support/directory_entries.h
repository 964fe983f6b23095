// The names in a host directory, sorted: what a file operation left behind it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace farlim::testing {

inline std::vector<std::string> entries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace farlim::testing
