// A machine image or a setting that cannot be used: main reports it and exits with status 2.
// Also the words of an errno for the messages that name a host failure.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

namespace farlim {

class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the host says of errno value `error` ("No such file or directory"), for a message.
inline std::string cause(int error) { return std::strerror(error); }

}  // namespace farlim
