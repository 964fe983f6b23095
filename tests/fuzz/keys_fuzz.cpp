// libFuzzer options: -max_len=1024
//
// Arbitrary keys into the control program: the menu, the directory and translation views and
// the save, load and merge dialogs, over a random definition area under DOS 5 or DOS 1.x.
// Drive C holds KEYS, a key definition file, and JUNK, bytes that are none; typed file names
// land in the process's drive directories A, B and C, emptied before every input. Every run
// must end by one of the program's own ways or by the end of its input (-timeout catches one
// that does not), and leave the area consistent. Every file that a save puts in place is read
// back by the target's own reader of the format and holds exactly the definitions that the area
// types at that moment.
//
// Input: an entry byte (bits 0-3: the command line, from kEntries; bit 4: DOS 1.x; bits 5-7:
// file faults 0-2 of ask_faults), four bytes of area seed, a count byte (bits 0-3: how many key
// words follow, put straight into the BIOS keyboard buffer before the run, so that key words no
// terminal sends come too; bits 4-6: file faults 3-5), those key words, then the bytes of
// standard input.
#include <strings.h>
#include <sys/mman.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/area_check.h"
#include "driver/control_run.h"
#include "fuzz_platform.h"
#include "platform/pc/fcb_view.h"
#include "reference.h"

namespace farlim::fuzzing {
namespace {

const std::array<std::vector<std::string>, 13> kEntries = {{
    {},
    {"/d"},
    {"/k"},
    {"/s"},
    {"/l"},
    {"/m"},
    {"KEYS", "/s"},
    {"KEYS", "/l"},
    {"JUNK", "/l"},
    {"KEYS", "/m"},
    {"KEYS", "/m/o"},
    {"/c"},
    {"/u"},
}};

void write_file(const FuzzMachine& machine, const char* name, const testing::Bytes& bytes) {
  machine.put_file('C', name,
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// KEYS and JUNK in drive C, drawn from the area's seed.
void lay_files(const FuzzMachine& machine, std::uint32_t seed) {
  Random random(~seed);
  std::vector<std::pair<KeyWord, testing::Definition>> definitions;
  for (std::uint32_t n = random.below(6); n > 0; --n) {
    const KeyWord key = random_key(random);
    if (std::none_of(definitions.begin(), definitions.end(),
                     [&](const auto& defined) { return testing::slot(defined.first) == testing::slot(key); }))
      definitions.emplace_back(key, testing::Definition(1 + random.below(8), key));
  }
  write_file(machine, "keys", testing::key_file(definitions));
  testing::Bytes junk(random.below(1200));
  for (std::uint8_t& byte : junk) byte = static_cast<std::uint8_t>(random.next());
  write_file(machine, "junk", junk);
}

// Puts key words into the BIOS keyboard buffer as the keyboard interrupt does, at its tail.
void store_key(Memory& memory, KeyWord key) {
  constexpr Segment bios = pc::kBiosDataSegment;
  const Offset tail = memory.read_word(bios, pc::kKeyboardTail);
  Offset next = static_cast<Offset>(tail + 2);
  if (next == pc::kKeyboardRingEnd) next = pc::kKeyboardRingFirst;
  if (next == memory.read_word(bios, pc::kKeyboardHead)) return;  // full
  memory.write_word(bios, tail, key);
  memory.write_word(bios, pc::kKeyboardTail, next);
}

// Standard input: a file in memory, rewritten for each input.
int keyboard_fd(std::string_view bytes) {
  static const int fd = memfd_create("farlim-fuzz-keys", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0 ||
      pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
      lseek(fd, 0, SEEK_SET) != 0)
    breach("cannot lay the keyboard input");
  return fd;
}

// A saved file read back with the target's own reader of the format: the file that a close put
// in place holds exactly the definitions that the area types, each key's words in full.
void check_saved(FuzzMachine& machine, Memory& memory, Segment segment, Offset offset) {
  const std::optional<std::string> name = fcb_host_name(memory, segment, offset);
  const std::optional<std::filesystem::path> directory =
      machine.drives().directory(FcbView(memory, segment, offset).drive());
  if (!name || !directory) breach("a file was saved under a name that names none");
  std::optional<std::filesystem::path> path;
  for (const auto& entry : std::filesystem::directory_iterator(*directory))
    if (strcasecmp(entry.path().filename().c_str(), name->c_str()) == 0) path = entry.path();
  if (!path) breach("the saved file %s is not in its drive", name->c_str());
  std::ifstream stream(*path, std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(stream)),
                                       std::istreambuf_iterator<char>());
  const reference::ReadFile read = reference::read_key_file(file);
  if (read.fault) breach("the saved file %s: %s", name->c_str(), read.fault);
  const EngineBlock block(memory, placement::kEngineSegment);
  const reference::Definitions area =
      reference::area_definitions(machine.image() + linear(block.defs_segment(), 0));
  if (read.definitions == area) return;
  for (const auto& [slot, words] : area) {
    const auto saved = read.definitions.find(slot);
    if (saved == read.definitions.end())
      breach("the saved file %s lacks slot %03Xh", name->c_str(), slot);
    if (saved->second != words)
      breach("the saved file %s gives slot %03Xh %zu words, the area %zu", name->c_str(), slot,
             saved->second.size(), words.size());
  }
  breach("the saved file %s defines %zu keys, the area %zu", name->c_str(),
         read.definitions.size(), area.size());
}

bool own_end(const RunEnded& end) {
  switch (end.way) {
    case RunEnded::Way::normal:
    case RunEnded::Way::through_engine:
    case RunEnded::Way::ctrl_break:
      return end.exit_status == 0;
    case RunEnded::Way::input_ended:
      return end.exit_status == 3;
    case RunEnded::Way::signal:
      return false;
  }
  return false;
}

}  // namespace
}  // namespace farlim::fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  farlim::fuzzing::check_random_areas();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace farlim;
  using namespace farlim::fuzzing;
  Input input(data, size);
  const std::uint8_t entry = input.byte();
  const std::uint32_t seed = input.double_word();
  const std::uint8_t count = input.byte();
  std::vector<KeyWord> stored(count & 0x0F);
  for (KeyWord& key : stored) key = input.word();

  FuzzMachine& machine = FuzzMachine::instance();
  machine.reset({"keys", "junk"});
  lay_files(machine, seed);
  lay_random_area(machine.memory(), seed);
  const EngineBlock block(machine.memory(), placement::kEngineSegment);
  const std::uint8_t* before = machine.take_copy();
  FuzzPlatform host(machine, keyboard_fd(input.rest()), (entry & 0x10) != 0,
                    kEntries[(entry & 0x0F) % kEntries.size()]);
  ask_faults(host.faults(), (entry >> 5 & 0x07) | (count >> 4 & 0x07) << 3);
  for (KeyWord key : stored) store_key(host, key);
  host.on_saved = [&](Segment segment, Offset offset) {
    check_saved(machine, host, segment, offset);
  };

  try {
    run_control_program(host);
  } catch (const RunEnded& end) {
    if (!own_end(end))
      breach("the run ended in way %d with status %d", static_cast<int>(end.way), end.exit_status);
  }
  if (const std::optional<std::uint32_t> at = machine.changed_above_engine())
    breach("image byte %05Xh changed, above the engine's memory", *at);
  // An area that the run did not change is as consistent as it was laid.
  const std::uint8_t* now = machine.image();
  const auto same = [&](std::uint32_t first, std::uint32_t end) {
    return std::memcmp(now + first, before + first, end - first) == 0;
  };
  const std::uint32_t fields = linear(placement::kEngineSegment, 0);
  if (same(linear(block.defs_segment(), 0), linear(block.defs_segment(), 0x10000)) &&
      same(fields + engine_field::data_end, fields + engine_field::area_end + 2) &&
      same(fields + engine_field::area_rebuilt, fields + engine_field::area_rebuilt + 1) &&
      same(fields + engine_field::free_words, fields + engine_field::free_words + 2))
    return 0;
  if (const std::optional<std::string> fault = testing::area_fault(block))
    breach("the run left an inconsistent area: %s", fault->c_str());
  return 0;
}
