// What the fuzz targets share: one machine image in memory and one set of drive directories per
// process, put back to a fresh PC with empty drives before every input; definition areas drawn
// from a seed that the input carries; and the comparison of the image with a copy taken before
// the run.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/definition_area.h"
#include "engine/engine_block.h"
#include "resident/engine_loader.h"
#include "tests/support/area_check.h"
#include "tests/support/key_files.h"
#include "platform/dos/drives.h"
#include "platform/host_files/host_files.h"
#include "platform/machine/machine_image.h"
#include "platform/pc/pc_memory.h"
#include "platform/machine/placement.h"

// The harness's own paths that every byte of a run takes: no coverage feedback, which would only
// tell the fuzzer about the harness's branches and cost each access a call.
#define FARLIM_FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))

namespace farlim::fuzzing {

// A fault the input showed: said on standard error, then abort(), which libFuzzer records.
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void breach(const char* format, ...) {
  std::va_list values;
  va_start(values, format);
  std::fputs("fuzz breach: ", stderr);
  std::vfprintf(stderr, format, values);
  std::fputs("\n", stderr);
  va_end(values);
  std::abort();
}

// The input read front to back; past its end every byte reads 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t word() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
  std::uint32_t double_word() { return word() | static_cast<std::uint32_t>(word()) << 16; }
  std::string_view rest() const {
    return std::string_view(reinterpret_cast<const char*>(data_) + std::min(at_, size_),
                            size_ - std::min(at_, size_));
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// splitmix64: the same area for the same seed everywhere, at little cost.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(next() % bound); }
  bool one_in(std::uint32_t n) { return below(n) == 0; }

 private:
  std::uint64_t state_;
};

// Linear ranges [first, end) of the image.
struct Range {
  std::uint32_t first;
  std::uint32_t end;
};

inline std::uint32_t linear(Segment segment, std::uint32_t offset) {
  return segment * 16u + offset;
}

// The first byte of the image that differs from `before` outside the `allowed` ranges.
inline std::optional<std::uint32_t> changed_outside(const std::uint8_t* now,
                                                    const std::uint8_t* before,
                                                    std::vector<Range> allowed) {
  std::sort(allowed.begin(), allowed.end(),
            [](const Range& x, const Range& y) { return x.first < y.first; });
  allowed.push_back({pc::kImageBytes, pc::kImageBytes});
  std::uint32_t at = 0;
  for (const Range& range : allowed) {
    const std::uint32_t end = std::min(range.first, pc::kImageBytes);
    if (at < end && std::memcmp(now + at, before + at, end - at) != 0) {
      while (now[at] == before[at]) ++at;
      return at;
    }
    at = std::max(at, range.end);
  }
  return std::nullopt;
}

// The image's memory as the image file holds it, written straight: the areas are laid and
// checked this way, at little cost. The runs go through the machine's RunMemory, which keeps the
// private ranges apart as the machine image does.
class MappedMemory final : public Memory {
 public:
  explicit MappedMemory(std::uint8_t* image) : image_(image) {}
  FARLIM_FUZZ_UNTRACED std::uint8_t read_byte(Segment segment, Offset offset) const override {
    return image_[MachineImage::linear(segment, offset)];
  }
  std::uint8_t* bytes(Segment segment, Offset offset) {
    return image_ + MachineImage::linear(segment, offset);
  }
  FARLIM_FUZZ_UNTRACED void write_byte(Segment segment, Offset offset,
                                        std::uint8_t value) override {
    image_[MachineImage::linear(segment, offset)] = value;
  }

 private:
  std::uint8_t* image_;
};

// The linear addresses that writes reached, as one window [first, end): empty while first >= end.
struct Written {
  std::uint32_t first = pc::kImageBytes;
  std::uint32_t end = 0;
  FARLIM_FUZZ_UNTRACED void add(std::uint32_t at) {
    first = std::min(first, at);
    end = std::max(end, at + 1);
  }
  bool empty() const { return first >= end; }
};

// The process's machine: the image in this process's memory, laid once by the machine image's
// own creation of a fresh PC, and a temporary directory (under TMPDIR) with a directory for
// each of the drives A, B and C, removed when the process ends normally. Saves are not synced:
// a sync costs a disk's time and proves nothing about a run.
class FuzzMachine {
 public:
  static constexpr std::string_view kDrives = "ABC";

  static FuzzMachine& instance() {
    static FuzzMachine machine;
    return machine;
  }

  // The memory a run sees, as MachineImage gives it: private ranges of its own (zero at the
  // start of each input), everything else the image. Every write's place is noted, so that the
  // checks after a run compare only where it wrote.
  class RunMemory final : public Memory {
   public:
    explicit RunMemory(FuzzMachine& machine) : machine_(machine) {}
    FARLIM_FUZZ_UNTRACED std::uint8_t read_byte(Segment segment, Offset offset) const override {
      const std::uint32_t at = MachineImage::linear(segment, offset);
      return placement::is_private(at) ? machine_.private_[at] : machine_.image_[at];
    }
    FARLIM_FUZZ_UNTRACED void write_byte(Segment segment, Offset offset,
                                         std::uint8_t value) override {
      const std::uint32_t at = MachineImage::linear(segment, offset);
      if (placement::is_private(at)) {
        machine_.private_written_.add(at);
        machine_.private_[at] = value;
      } else {
        machine_.written_.add(at);
        machine_.image_[at] = value;
      }
    }

   private:
    FuzzMachine& machine_;
  };

  std::uint8_t* image() { return image_.data(); }
  const std::uint8_t* fresh() const { return fresh_.data(); }
  MappedMemory& memory() { return memory_; }
  RunMemory& run_memory() { return run_memory_; }
  std::filesystem::path drive(char letter) const { return root_ / std::string(1, letter); }
  // Standard output for the runs, and an empty keyboard.
  int null_fd() const { return null_fd_; }

  // Everything that an input may change in the image lies below kEngineEnd: the vector table,
  // the DOS 1.x word, the engine's PSP, block and definition area. Every target checks after
  // each input that nothing above it changed, so only this part needs to be put back.
  static constexpr std::uint32_t kEngineEnd = (placement::kDefsSegment + 0x1000u) * 16u;
  static_assert(kEngineEnd <= placement::kPrivateRanges[1].first);

  // A fresh PC in the image, zeroed private ranges, empty drives but for the files of drive C
  // named in `rewritten`, which the caller writes anew (cheaper than making them again).
  // A fresh PC in the part of the image below kEngineEnd alone: enough for the targets that
  // run no program and use no drive.
  void reset_engine_memory() { std::memcpy(image_.data(), fresh_.data(), kEngineEnd); }

  void reset(std::initializer_list<std::string_view> rewritten = {}) {
    std::memcpy(image_.data(), fresh_.data(), kEngineEnd);
    if (written_.end > kEngineEnd) {  // a run that wrote above (a finding) leaves no trace
      const std::uint32_t first = std::max(written_.first, kEngineEnd);
      std::memcpy(image_.data() + first, fresh_.data() + first, written_.end - first);
    }
    if (!private_written_.empty())
      std::memset(private_.data() + private_written_.first, 0,
                  private_written_.end - private_written_.first);
    written_ = private_written_ = Written{};
    for (std::size_t i = 0; i < kDrives.size(); ++i)
      empty_directory(listings_[i], kDrives[i],
                      kDrives[i] == 'C' ? rewritten : decltype(rewritten){});
  }

  // The image as it is now, kept for a comparison after the run; the writes counted from here.
  const std::uint8_t* take_copy() {
    std::memcpy(copy_.data(), image_.data(), kEngineEnd);
    written_ = Written{};
    return copy_.data();
  }
  // Where the run's writes to the image lay since take_copy (or reset).
  Written written() const { return written_; }
  // The first byte above kEngineEnd that is no longer as on a fresh PC. Only the run writes
  // there, so only the window of its writes can differ.
  std::optional<std::uint32_t> changed_above_engine() const {
    if (written_.end <= kEngineEnd) return std::nullopt;
    return changed_outside(
        image_.data(), fresh_.data(),
        {{0, std::max(written_.first, kEngineEnd)}, {written_.end, pc::kImageBytes}});
  }

  // A file of a drive, written whole.
  void put_file(char letter, const char* name, std::string_view bytes) const {
    const int fd = ::openat(::dirfd(listings_[kDrives.find(letter)]), name,
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      breach("cannot write %s in drive %c", name, letter);
    ::close(fd);
  }

  // The drives A, B and C as a run's DOS has them.
  const DriveMap& drives() const { return drives_; }

 private:
  FuzzMachine()
      : image_(pc::kImageBytes), private_(pc::kImageBytes), fresh_(pc::kImageBytes),
        copy_(pc::kImageBytes) {
    host_file_tuning().sync = false;
    std::string pattern = (std::filesystem::temp_directory_path() / "farlim-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) breach("cannot make a temporary directory");
    root_ = pattern;
    std::map<char, std::string> directories;
    for (std::size_t i = 0; i < kDrives.size(); ++i) {
      std::filesystem::create_directory(drive(kDrives[i]));
      directories[kDrives[i]] = drive(kDrives[i]).string();
      listings_[i] = ::opendir(drive(kDrives[i]).c_str());
      if (!listings_[i]) breach("cannot read the drive directory %s", drive(kDrives[i]).c_str());
    }
    drives_ = DriveMap(directories);
    // A fresh PC as the machine image lays one, read once.
    const std::string path = (root_ / "machine").string();
    { MachineImage created(path, MachineImage::Mode::create_if_absent, false); }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::pread(fd, fresh_.data(), fresh_.size(), 0) !=
                      static_cast<ssize_t>(fresh_.size()))
      breach("cannot read the machine image %s", path.c_str());
    ::close(fd);
    std::filesystem::remove(path);
    image_ = fresh_;
    copy_ = fresh_;
    null_fd_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  ~FuzzMachine() {
    for (DIR* listing : listings_) ::closedir(listing);
    ::close(null_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Removes every entry of a drive directory, through a listing kept open: one read of it when
  // it is empty, as it mostly is.
  void empty_directory(DIR* listing, char letter,
                       std::initializer_list<std::string_view> kept) const {
    ::rewinddir(listing);
    bool others = false;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || std::find(kept.begin(), kept.end(), name) != kept.end())
        continue;
      if (::unlinkat(::dirfd(listing), entry->d_name, 0) != 0) others = true;
    }
    if (others)  // a directory, say
      for (const auto& entry : std::filesystem::directory_iterator(drive(letter)))
        std::filesystem::remove_all(entry.path());
  }

  std::filesystem::path root_;
  DIR* listings_[kDrives.size()] = {};
  DriveMap drives_;
  int null_fd_ = -1;
  std::vector<std::uint8_t> image_;
  std::vector<std::uint8_t> private_;
  std::vector<std::uint8_t> fresh_;
  std::vector<std::uint8_t> copy_;
  MappedMemory memory_{image_.data()};
  RunMemory run_memory_{*this};
  Written written_;
  Written private_written_;
};

// Free words of an area: mostly a few or some hundreds, where a file of a few KB meets the room
// test's bounds; now and then the default or up to the largest, which cost more to lay.
inline std::uint16_t random_free_words(Random& random) {
  switch (random.below(8)) {
    case 0: case 1: case 2: return static_cast<std::uint16_t>(1 + random.below(8));
    case 3: case 4: case 5: return static_cast<std::uint16_t>(1 + random.below(2000));
    case 6: return placement::kDefaultFreeWords;
    default: return static_cast<std::uint16_t>(1 + random.below(placement::kMaxFreeWords));
  }
}

// A key word with a slot: a character with any scan code, or an extended key up to 84h.
inline KeyWord random_key(Random& random) {
  if (random.one_in(2))
    return static_cast<KeyWord>(random.below(0x85) << 8);
  return static_cast<KeyWord>(random.below(0x100) << 8 | (1 + random.below(0xFF)));
}

// A word of a definition: now and then one that looks like the area's own marks.
inline KeyWord random_definition_word(Random& random) {
  constexpr KeyWord kLookalikes[] = {kFiller, kAreaEndMarker, 0x0000, 0xFFFE, 0x030A};
  if (random.one_in(4)) return kLookalikes[random.below(std::size(kLookalikes))];
  return static_cast<KeyWord>(random.below(0xFFFF));  // never the definition end
}

inline testing::Definition random_definition(Random& random, std::uint32_t longest) {
  testing::Definition words(random.one_in(4) ? 0 : random.below(longest + 1));
  for (KeyWord& word : words) word = random_definition_word(random);
  return words;
}

// The free area as rebuild_free_area lays it (free_words fits), written straight into the image.
inline void lay_free_area(MappedMemory& memory, EngineBlock block) {
  const std::uint32_t words = block.free_words();
  std::uint8_t* at = memory.bytes(block.defs_segment(), block.data_end());
  std::memset(at, 0xEE, 2 * words);  // kFiller
  at[2 * words] = at[2 * words + 1] = 0xFE;  // kAreaEndMarker
  block.set_word(engine_field::area_end,
                 static_cast<std::uint16_t>(block.data_end() + 2 * words + 2));
  block.set_byte(engine_field::area_rebuilt, 0xFF);
}

// Loads the engine into the (fresh) machine and lays a definition area drawn from `seed`, as
// the engine's own operations leave one: definitions one after another, keys defined again
// (the old definition left unreferenced), empty definitions, slots sharing a definition, the
// engine off now and then, and old bytes past the area end marker.
inline void lay_random_area(MappedMemory& memory, std::uint32_t seed) {
  // Loaded with one free word, then given its own sizes: the free area is laid once, at the end.
  // The load is the same for every input: made once on a fresh PC, then its writes are copied.
  static const auto [loaded, written] = [] {
    std::vector<std::uint8_t> image(FuzzMachine::instance().fresh(),
                                    FuzzMachine::instance().fresh() + pc::kImageBytes);
    MappedMemory fresh(image.data());
    load_engine(fresh, 1);
    Written changed;
    for (std::uint32_t at = 0; at < pc::kImageBytes; ++at)
      if (image[at] != FuzzMachine::instance().fresh()[at]) changed.add(at);
    return std::pair{image, changed};
  }();
  std::memcpy(memory.bytes(0, 0) + written.first, loaded.data() + written.first,
              written.end - written.first);
  Random random(seed);
  EngineBlock block(memory, placement::kEngineSegment);
  const std::uint16_t default_free_words = random_free_words(random);
  block.set_word(engine_field::default_free_words, default_free_words);
  block.set_word(engine_field::free_words,
                 random.one_in(3) ? default_free_words : random_free_words(random));
  if (random.one_in(4)) block.set_byte(engine_field::engine_status, kEngineOff);

  const std::uint32_t free_bytes = 2u * block.free_words() + 2;
  const std::uint32_t definitions = random.one_in(4) ? 0 : random.below(48);
  for (std::uint32_t i = 0; i < definitions; ++i) {
    const testing::Definition words = random_definition(random, 24);
    if (block.data_end() + 2 * words.size() + 2 + free_bytes > 0xFFFE) break;
    testing::append_definition(block, random_key(random), words);
  }
  if (block.data_end() > kSlotTableEnd && random.one_in(6)) {
    const Segment area = block.defs_segment();
    const Offset shared = memory.read_word(area, testing::slot(random_key(random)));
    if (shared != 0) memory.write_word(area, testing::slot(random_key(random)), shared);
  }
  lay_free_area(memory, block);
  const std::uint32_t resident =
      (block.defs_segment() - block.engine_psp()) * 16u + block.area_end();
  block.set_word(engine_field::resident_bytes,
                 static_cast<std::uint16_t>(std::min<std::uint32_t>(resident, 0xFFFF)));
  for (std::uint32_t at = block.area_end(), left = random.below(64); left > 0 && at < 0x10000;
       ++at, --left)
    memory.write_byte(block.defs_segment(), static_cast<Offset>(at),
                      static_cast<std::uint8_t>(random.next()));
}

// The areas drawn are consistent: checked once per process over a range of seeds, so that no
// input pays for it and a fault found later is the program's, not the drawing's.
inline void check_random_areas() {
  FuzzMachine& machine = FuzzMachine::instance();
  for (std::uint32_t seed = 0; seed < 1024; ++seed) {
    machine.reset();
    lay_random_area(machine.memory(), seed * 0x9E3779B1u);
    if (const std::optional<std::string> fault =
            testing::area_fault(EngineBlock(machine.memory(), placement::kEngineSegment)))
      breach("the random area of seed %08Xh: %s", seed * 0x9E3779B1u, fault->c_str());
  }
}

}  // namespace farlim::fuzzing
