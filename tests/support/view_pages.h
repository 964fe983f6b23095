// Expected screens of the key views, row by row as text, and the names they show.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tests/support/machine_fixture.h"
#include "views/key_names.h"

namespace farlim::testing {

inline std::string name_text(KeyWord key) {
  KeyName name;
  key_name(key, name);
  return std::string(name.begin(), name.end());
}

using Rows = std::array<std::string, kScreenRows>;

inline void put(Rows& rows, int column, int row, const std::string& text) {
  rows[row].replace(column, text.size(), text);
}

inline void expect_rows(const Outcome& outcome, const Rows& rows) {
  for (int row = 0; row < kScreenRows; ++row) EXPECT_EQ(outcome.row(row), rows[row]) << "row " << row;
}

}  // namespace farlim::testing
