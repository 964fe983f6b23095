#include "files/key_file_check.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "engine/definition_area.h"
#include "files/key_file_format.h"
#include "files/key_text.h"
#include "files/key_text_names.h"

namespace farlim {
namespace {

constexpr std::uint32_t kSixtyFourK = kLargestKeyFile + 1;

std::uint16_t word_at(std::span<const std::uint8_t> file, std::size_t at) {
  return static_cast<std::uint16_t>(file[at] | file[at + 1] << 8);
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%04Xh", static_cast<unsigned>(value));
  return text;
}

class Checker {
 public:
  explicit Checker(std::span<const std::uint8_t> file) : file_(file), covered_(file.size()) {}

  std::vector<KeyFileBreach> run() {
    if (file_.size() < kFileTableBytes) {
      add(static_cast<std::uint32_t>(file_.size()),
          "the file ends after " + std::to_string(file_.size()) +
              " bytes, before its header and slot table (030Ah bytes) do",
          true);
      return finish();
    }
    if (const std::uint16_t header = word_at(file_, 0); header != kFileHeaderWord)
      add(0, "the header word is " + hex(header) + ", not FFFFh", true);
    if (file_.size() >= kSixtyFourK)
      add(kSixtyFourK,
          "the file is " + std::to_string(file_.size()) +
              " bytes: a key definition file is smaller than 64 KB",
          true);
    for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2) check_slot(slot);
    check_coverage();
    return finish();
  }

 private:
  void add(std::uint32_t offset, std::string message, bool unreadable = false) {
    breaches_.push_back({offset, std::move(message), unreadable});
  }

  std::vector<KeyFileBreach> finish() {
    std::stable_sort(breaches_.begin(), breaches_.end(),
                     [](const auto& x, const auto& y) { return x.offset < y.offset; });
    return std::move(breaches_);
  }

  void check_slot(Offset slot) {
    const std::uint32_t start = word_at(file_, slot);
    if (start == 0) return;
    const std::string key = "key " + slot_key_text(slot) + ": its definition ";
    if (start % 2 != 0) return add(slot, key + "offset " + hex(start) + " is odd", true);
    if (start < kFileTableBytes)
      return add(slot, key + "offset " + hex(start) + " lies in the slot table", true);
    if (start + 2 > file_.size())
      return add(slot, key + "offset " + hex(start) + " lies outside the file", true);
    std::uint32_t end = start;
    while (end + 2 <= file_.size() && word_at(file_, end) != kDefinitionEnd) end += 2;
    if (end + 2 > file_.size()) {
      cover(start, static_cast<std::uint32_t>(file_.size()));
      return add(slot, key + "at " + hex(start) + " has no definition end before the file ends",
                 true);
    }
    end += 2;
    cover(start, end);
    if (const auto earlier = owners_.find(start); earlier != owners_.end())
      return add(
          slot, key + "at " + hex(start) + " is shared with key " + slot_key_text(earlier->second));
    owners_[start] = slot;
    if (end == start + 2)
      add(slot, key + "at " + hex(start) + " is empty: a key without a definition has slot 0");
    else if (start != expected_)
      add(slot, key + "lies at " + hex(start) + ", where slot order puts it at " + hex(expected_));
    expected_ = end;
  }

  void cover(std::uint32_t from, std::uint32_t to) {
    std::fill(covered_.begin() + from, covered_.begin() + to, true);
  }

  // Bytes of the definitions portion that no slot's definition takes.
  void check_coverage() {
    for (std::size_t at = kFileTableBytes; at < file_.size();) {
      if (covered_[at]) {
        ++at;
        continue;
      }
      std::size_t end = at;
      while (end < file_.size() && !covered_[end]) ++end;
      const std::size_t count = end - at;
      add(static_cast<std::uint32_t>(at),
          std::to_string(count) + (count == 1 ? " byte from " : " bytes from ") +
              hex(static_cast<std::uint32_t>(at)) +
              (count == 1 ? " belongs" : " belong") + " to no key's definition");
      at = end;
    }
  }

  std::span<const std::uint8_t> file_;
  std::vector<bool> covered_;
  std::map<std::uint32_t, Offset> owners_;  // definition offset to the first slot holding it
  std::uint32_t expected_ = kFileTableBytes;
  std::vector<KeyFileBreach> breaches_;
};

}  // namespace

std::vector<KeyFileBreach> check_key_file(std::span<const std::uint8_t> file) {
  return Checker(file).run();
}

bool readable(const std::vector<KeyFileBreach>& breaches) {
  return std::none_of(breaches.begin(), breaches.end(),
                      [](const KeyFileBreach& breach) { return breach.unreadable; });
}

}  // namespace farlim
