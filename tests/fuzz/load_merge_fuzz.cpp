// libFuzzer options: -max_len=4096
//
// Load and merge of arbitrary file bytes in command-line mode ("/l", "/m", "/m/o"), over a
// random definition area, under DOS 5 or DOS 1.x. After each input:
// - nothing in the machine image changed but the definition area (up to the larger of its old
//   and new end), the engine block's data_end, area_end, area_rebuilt and free_words (and
//   resident_bytes, which a DOS 1.x success raises) and the FCB;
// - a refused file (the run waits in the dialog until its input ends) changed nothing at all of
//   the engine block and the definition segment;
// - an accepted file leaves a consistent area: a load holds the file from offset 0, a merge the
//   file's definitions from the old data_end, with every slot it took pointing into them;
// - and the keys type what the operation means, read from the bytes of the area before and
//   after and of the file: after a load the file's definitions; after a merge the file's for
//   each key it defines and the area's for the others, but for the keys that had one of their
//   own when duplicates are kept.
//
// Input: a mode byte (bits 0-1: 0 load, 1 merge, 2 or 3 merge replacing duplicates; bit 2:
// DOS 1.x; bits 3-5: the first block read fails, gets a byte less, the close fails; bit 6: the
// read that fails or comes short is the second, a merge's read of the definitions), four bytes
// of area seed, then the file's bytes. A file that fails to be read is refused.
#include <utility>

#include "tests/support/area_check.h"
#include "files/load.h"
#include "files/merge.h"
#include "fuzz_platform.h"
#include "reference.h"

namespace farlim::fuzzing {
namespace {

using placement::kEnginePsp;
using placement::kEngineSegment;

// The FCB through the fourth byte of its random record, which a record size of 1 uses.
constexpr std::uint32_t kFcbBytes = 0x25;

// Names the file KEYS in the engine's FCB, as the driver's copy of the parsed command line does.
void name_file(Memory& memory) {
  constexpr std::string_view kName = "KEYS       ";
  for (std::uint32_t i = 0; i < kFcbBytes; ++i)
    memory.write_byte(kEnginePsp, static_cast<Offset>(kEngineFcbOffset + i), 0);
  for (std::uint32_t i = 0; i < kName.size(); ++i)
    memory.write_byte(kEnginePsp, static_cast<Offset>(kEngineFcbOffset + 1 + i),
                      static_cast<std::uint8_t>(kName[i]));
}

struct Before {
  const std::uint8_t* image;
  std::uint16_t data_end;
  std::uint16_t area_end;
};

// Only where the run wrote can the image differ: the rest of it is passed over.
void check_nothing_else_changed(const std::uint8_t* now, const Before& before, EngineBlock block,
                                bool resident_may_grow, Written written) {
  const Segment area = block.defs_segment();
  const std::uint32_t area_end = std::max(before.area_end, block.area_end());
  std::vector<Range> allowed = {
      {linear(area, 0), linear(area, area_end)},
      {linear(kEngineSegment, engine_field::data_end), linear(kEngineSegment, engine_field::area_end + 2)},
      {linear(kEngineSegment, engine_field::area_rebuilt),
       linear(kEngineSegment, resident_may_grow ? engine_field::resident_bytes + 2
                                                : engine_field::area_rebuilt + 1)},
      {linear(kEngineSegment, engine_field::free_words), linear(kEngineSegment, engine_field::free_words + 2)},
      {linear(kEnginePsp, kEngineFcbOffset), linear(kEnginePsp, kEngineFcbOffset + kFcbBytes)},
  };
  allowed.push_back({0, written.first});
  allowed.push_back({written.end, pc::kImageBytes});
  if (const std::optional<std::uint32_t> at = changed_outside(now, before.image, allowed))
    breach("image byte %05Xh changed to %02Xh, was %02Xh", *at, now[*at], before.image[*at]);
}

void check_engine_unchanged(const std::uint8_t* now, const Before& before, Segment area) {
  const Range engine[] = {{linear(kEngineSegment, 0), linear(kEngineSegment, 0x1B)},
                          {linear(area, 0), linear(area, 0x10000)}};
  for (const Range& range : engine)
    if (std::memcmp(now + range.first, before.image + range.first, range.end - range.first) != 0)
      for (std::uint32_t at = range.first; at < range.end; ++at)
      if (now[at] != before.image[at])
        breach("a refused file changed image byte %05Xh to %02Xh, was %02Xh", at, now[at],
               before.image[at]);
}

void check_loaded(const std::uint8_t* now, EngineBlock block, std::string_view file) {
  if (block.data_end() != file.size())
    breach("loaded %zu bytes, data_end %04Xh", file.size(), block.data_end());
  if (std::memcmp(now + linear(block.defs_segment(), 0), file.data(), file.size()) != 0)
    breach("the area does not hold the loaded file");
}

void check_merged(const std::uint8_t* now, const Before& before, EngineBlock block,
                  std::string_view file) {
  const Segment area = block.defs_segment();
  const auto portion = static_cast<std::uint32_t>(file.size() - kSlotTableEnd);
  if (block.data_end() != before.data_end + portion)
    breach("merged %u bytes of definitions, data_end %04Xh, was %04Xh", portion,
           block.data_end(), before.data_end);
  if (std::memcmp(now + linear(area, before.data_end), file.data() + kSlotTableEnd, portion) != 0)
    breach("the area does not hold the merged definitions at the old data_end");
  if (std::memcmp(now + linear(area, kSlotTableEnd), before.image + linear(area, kSlotTableEnd),
                  before.data_end - kSlotTableEnd) != 0 ||
      std::memcmp(now + linear(area, 0), before.image + linear(area, 0), 2) != 0)
    breach("merge changed the header word or the definitions before the old data_end");
  for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2) {
    const auto was = static_cast<std::uint16_t>(before.image[linear(area, slot)] |
                                               before.image[linear(area, slot) + 1] << 8);
    const std::uint16_t is = block.memory().read_word(area, slot);
    if (is != was && (is < before.data_end || is >= block.data_end()))
      breach("merge took slot %03Xh with %04Xh, outside the merged definitions", slot, is);
  }
}

// What the keys are to type after an accepted file, as a map from slot to words: a load gives
// the file's definitions; a merge gives each key that the file defines its definition, unless
// the key has one of its own (a slot other than 0 and FFFFh, whatever it names) and duplicates
// are kept; the other keys keep theirs.
void check_definitions(const std::uint8_t* now, const Before& before, Segment area,
                       std::string_view file, bool merge, bool replace) {
  const std::uint8_t* was = before.image + linear(area, 0);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()),
                                            file.size());
  reference::Definitions wanted;
  if (merge) wanted = reference::area_definitions(was);
  for (auto& [slot, words] : reference::file_definitions(bytes)) {
    const std::uint16_t own = reference::word_at(was, slot);
    if (!merge || replace || own == 0 || own == 0xFFFF) wanted[slot] = std::move(words);
  }
  const reference::Definitions got = reference::area_definitions(now + linear(area, 0));
  if (got == wanted) return;
  for (std::uint32_t slot = 0x0002; slot <= 0x0308; slot += 2) {
    const auto is = got.find(slot);
    const auto should = std::as_const(wanted).find(slot);
    if ((is == got.end()) != (should == wanted.end()) ||
        (is != got.end() && is->second != should->second))
      breach("after the %s, slot %03Xh types %zu words, not the %zu of %s", merge ? "merge" : "load",
             slot, is == got.end() ? 0 : is->second.size(),
             should == wanted.end() ? 0 : should->second.size(),
             should == wanted.end() ? "no definition" : "its definition");
  }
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
  const std::uint8_t mode = input.byte();
  const bool merge = (mode & 3) != 0;
  const bool replace = (mode & 3) >= 2;
  const bool dos1 = (mode & 4) != 0;
  const std::uint32_t seed = input.double_word();
  const std::string_view file = input.rest();

  FuzzMachine& machine = FuzzMachine::instance();
  machine.reset({"keys"});
  machine.put_file('C', "keys", file);
  lay_random_area(machine.memory(), seed);
  name_file(machine.memory());
  FuzzPlatform host(machine, machine.null_fd(), dos1);
  ask_faults(host.faults(), (mode >> 3 & 0x03) | (mode >> 5 & 0x01) << 3);
  host.put_off_read_faults(mode >> 6 & 0x01);
  EngineBlock block(host, placement::kEngineSegment);
  const Before before{machine.take_copy(), block.data_end(), block.area_end()};

  std::optional<RunEnded> end;
  try {
    DialogState state;
    if (merge)
      merge_definitions(host, block, state,
                        replace ? RequestMode::command_line_replace : RequestMode::command_line);
    else
      load_definitions(host, block, state, RequestMode::command_line);
  } catch (const RunEnded& ended) {
    end = ended;
  }

  const bool accepted = dos1 ? end && end->way == RunEnded::Way::through_engine : !end;
  const bool refused = end && end->way == RunEnded::Way::input_ended;
  if (!accepted && !refused)
    breach("the run ended in way %d", end ? static_cast<int>(end->way) : -1);
  const std::uint8_t* now = machine.image();
  check_nothing_else_changed(now, before, block, accepted && dos1, machine.written());
  if (refused) {
    check_engine_unchanged(now, before, block.defs_segment());
    return 0;
  }
  if (const std::optional<std::string> fault =
          testing::area_fault(EngineBlock(machine.memory(), placement::kEngineSegment)))
    breach("accepted file left an inconsistent area: %s", fault->c_str());
  if (merge)
    check_merged(now, before, block, file);
  else
    check_loaded(now, block, file);
  check_definitions(now, before, block.defs_segment(), file, merge, replace);
  return 0;
}
