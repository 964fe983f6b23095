// The name GoogleTest gives a case of a table: its description, with every character that a
// test name cannot hold made '_'.
#pragma once

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace farlim::testing {

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char c : std::string(info.param.what))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

}  // namespace farlim::testing
