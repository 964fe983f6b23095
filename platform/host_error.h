// A machine image or a setting that cannot be used: main reports it and exits with status 2.
#pragma once

#include <stdexcept>

namespace farlim {

class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace farlim
