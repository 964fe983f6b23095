// The invariants of a key definition file as save writes it, and each breach of them with the
// file offset where it lies. Pure: works on the file's bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace farlim {

struct KeyFileBreach {
  std::uint32_t offset = 0;
  std::string message;
  // Load would refuse the file, or reading it would go outside it; the others break only
  // what save guarantees (order, sharing, empty definitions, bytes of no key).
  bool unreadable = false;
};

// Every breach, by offset: header, size, each slot inside the file and even, every definition
// ended, none empty, in slot order with no sharing, and no bytes outside the definitions.
std::vector<KeyFileBreach> check_key_file(std::span<const std::uint8_t> file);

// Whether the file can be read as it stands: no breach is unreadable.
bool readable(const std::vector<KeyFileBreach>& breaches);

}  // namespace farlim
