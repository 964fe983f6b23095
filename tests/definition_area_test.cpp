#include "engine/definition_area.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/area_check.h"
#include "tests/support/key_files.h"
#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

using testing::MachineFixture;
using testing::Outcome;

constexpr Segment kDefs = placement::kDefsSegment;

struct SlotCase {
  KeyWord key;
  std::optional<Offset> slot;
};

class SlotOfKey : public ::testing::TestWithParam<SlotCase> {};

TEST_P(SlotOfKey, MapsTheKeyWordToItsSlot) {
  EXPECT_EQ(slot_of_key(GetParam().key), GetParam().slot);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SlotOfKey,
    ::testing::Values(SlotCase{0x1E41, 0x0082},  // 'A': the scan code takes no part
                      SlotCase{0x0041, 0x0082},
                      SlotCase{0x0001, 0x0002},  // the first slot
                      SlotCase{0x00FF, 0x01FE},
                      SlotCase{0x0000, 0x0200},  // Ctrl-Break: index 256
                      SlotCase{0x3B00, 0x0276},  // F1
                      SlotCase{0x8400, 0x0308},  // the last slot
                      SlotCase{0x8500, std::nullopt}, SlotCase{0xFF00, std::nullopt}));

struct KeyCase {
  Offset slot;
  KeyWord key;
};

class KeyOfSlot : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyOfSlot, GivesTheKeyWordOfTheSlot) { EXPECT_EQ(key_of_slot(GetParam().slot), GetParam().key); }

INSTANTIATE_TEST_SUITE_P(Slots, KeyOfSlot,
                         ::testing::Values(KeyCase{0x0082, 0x0041},  // scan code 0
                                           KeyCase{0x0276, 0x3B00}, KeyCase{0x0002, 0x0001},
                                           KeyCase{0x01FE, 0x00FF}, KeyCase{0x0200, 0x0000},
                                           KeyCase{0x0308, 0x8400}));

TEST(SlotMapping, EverySlotComesBackFromItsKey) {
  for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2)
    ASSERT_EQ(slot_of_key(key_of_slot(slot)), slot) << std::hex << slot;
}

// An engine loaded into a fresh image, looked at and changed in place as the engine's memory.
class DefinitionArea : public ::testing::Test {
 protected:
  static constexpr std::uint16_t kWords = 100;
  MachineFixture machine;
  MachineImage image = loaded_image();
  EngineBlock block = machine.block(image);

 private:
  MachineImage loaded_image() {
    machine.load_engine(kWords);
    return machine.image();
  }
};

TEST_F(DefinitionArea, ClearLeavesAnEmptyTableAndTheDefaultFreeArea) {
  // Definitions and an area of another size first.
  for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2) image.write_word(kDefs, slot, 0x0400);
  image.write_word(kDefs, 0x0000, 0x1234);
  for (Offset at = kSlotTableEnd; at < 0x0500; at += 2) image.write_word(kDefs, at, 0x1E61);
  image.write_word(kDefs, 0x0500, 0xABCD);
  block.set_word(engine_field::data_end, 0x0480);
  block.set_byte(engine_field::area_rebuilt, 0);
  block.set_word(engine_field::free_words, kWords);

  clear_definitions(block);

  EXPECT_EQ(image.read_word(kDefs, 0x0000), 0xFFFF);
  for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2)
    ASSERT_EQ(image.read_word(kDefs, slot), 0) << std::hex << slot;
  EXPECT_EQ(block.data_end(), 0x030A);
  for (std::uint16_t i = 0; i < kWords; ++i)
    ASSERT_EQ(image.read_word(kDefs, static_cast<Offset>(0x030A + 2 * i)), kFiller) << i;
  const Offset marker = 0x030A + 2 * kWords;
  EXPECT_EQ(image.read_word(kDefs, marker), kAreaEndMarker);
  EXPECT_EQ(block.area_end(), marker + 2);
  EXPECT_EQ(block.byte(engine_field::area_rebuilt), 0xFF);
  EXPECT_EQ(next_defined_slot(image, kDefs, 0), kSlotTableEnd);
  // The old definitions beyond the marker stay as they were.
  EXPECT_EQ(image.read_word(kDefs, marker + 2), 0x1E61);
  EXPECT_EQ(image.read_word(kDefs, 0x0500), 0xABCD);
}

TEST_F(DefinitionArea, RebuildWithOneFreeWord) {
  block.set_word(engine_field::data_end, 0x0400);
  block.set_word(engine_field::free_words, 1);
  block.set_byte(engine_field::area_rebuilt, 0);
  image.write_word(kDefs, 0x03FE, 0x1234);  // the last word of the definitions
  image.write_word(kDefs, 0x0404, 0x5678);

  EXPECT_TRUE(rebuild_free_area(block));

  EXPECT_EQ(image.read_word(kDefs, 0x03FE), 0x1234);
  EXPECT_EQ(image.read_word(kDefs, 0x0400), kFiller);
  EXPECT_EQ(image.read_word(kDefs, 0x0402), kAreaEndMarker);
  EXPECT_EQ(image.read_word(kDefs, 0x0404), 0x5678);
  EXPECT_EQ(block.area_end(), 0x0404);
  EXPECT_EQ(block.byte(engine_field::area_rebuilt), 0xFF);
  EXPECT_EQ(block.data_end(), 0x0400);
  EXPECT_EQ(block.free_words(), 1);
}

// What a rebuild does where free_words would break the layout: the free area keeps at least one
// filler word, the marker stays inside the segment, and the answer says it was not as asked.
struct ClampCase {
  std::uint16_t data_end;
  std::uint16_t free_words;
  bool as_asked;
  std::optional<std::uint16_t> area_end;  // none: the area is left as it was
};

class RebuildClamp : public DefinitionArea, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(RebuildClamp, KeepsTheMarkerInsideTheSegment) {
  const ClampCase& c = GetParam();
  const Segment next_segment = kDefs + 0x1000;
  image.write_word(next_segment, 0x0000, 0x5A5A);
  block.set_word(engine_field::data_end, c.data_end);
  block.set_word(engine_field::free_words, c.free_words);
  block.set_word(engine_field::area_end, 0x1111);
  block.set_byte(engine_field::area_rebuilt, 0);

  EXPECT_EQ(rebuild_free_area(block), c.as_asked);

  EXPECT_EQ(image.read_word(next_segment, 0x0000), 0x5A5A) << "nothing past the segment";
  EXPECT_EQ(block.data_end(), c.data_end);
  EXPECT_EQ(block.free_words(), c.free_words);
  if (!c.area_end) {
    EXPECT_EQ(block.area_end(), 0x1111);
    EXPECT_EQ(block.byte(engine_field::area_rebuilt), 0);
    return;
  }
  EXPECT_EQ(block.area_end(), *c.area_end);
  EXPECT_EQ(block.byte(engine_field::area_rebuilt), 0xFF);
  const Offset marker = static_cast<Offset>(*c.area_end - 2);
  EXPECT_EQ(image.read_word(kDefs, marker), kAreaEndMarker);
  ASSERT_GT(marker, c.data_end);
  for (Offset at = c.data_end; at < marker; at += 2) ASSERT_EQ(image.read_word(kDefs, at), kFiller);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildClamp,
    ::testing::Values(ClampCase{0x030A, 0, false, 0x030E},       // free_words 0: one word
                      ClampCase{0xFFF0, 100, false, 0xFFFE},     // 6 words fit
                      ClampCase{0xFFF0, 6, true, 0xFFFE},        // exactly to the end
                      ClampCase{0x030A, placement::kMaxFreeWords, true, 0xFFFE},
                      ClampCase{0xFFFC, 1, false, std::nullopt},  // not even the marker fits
                      ClampCase{0xFFFE, 1, false, std::nullopt}));

TEST_F(DefinitionArea, TheWalkSkipsEmptySlotsAndEmptyDefinitions) {
  image.write_word(kDefs, 0x030A, kDefinitionEnd);  // an empty definition
  image.write_word(kDefs, 0x030C, 0x1E61);          // "a"
  image.write_word(kDefs, 0x030E, kDefinitionEnd);
  image.write_word(kDefs, 0x0002, 0x030A);  // index 1: empty, skipped
  image.write_word(kDefs, 0x0082, 0x030C);  // 'A'
  image.write_word(kDefs, 0x01FE, 0x030A);  // index 255: empty, skipped
  image.write_word(kDefs, 0x0276, 0x030C);  // F1
  image.write_word(kDefs, 0x0308, 0x030C);  // the last slot
  block.set_word(engine_field::data_end, 0x0310);

  std::vector<Offset> walked;
  for (Offset slot = next_defined_slot(image, kDefs, 0); slot != kSlotTableEnd;
       slot = next_defined_slot(image, kDefs, slot))
    walked.push_back(slot);
  EXPECT_EQ(walked, (std::vector<Offset>{0x0082, 0x0276, 0x0308}));
}

// grow_resident, given resident_bytes and area_end: the run ends through the engine with the
// growth handed over, and resident_bytes is raised by it.
struct GrowthCase {
  std::uint16_t resident_bytes;
  std::uint16_t area_end;
  std::uint16_t growth;
};

class GrowResident : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(GrowResident, RaisesResidentBytesToTheAreaEnd) {
  const GrowthCase& c = GetParam();
  MachineFixture machine;
  machine.load_engine();
  {
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    block.set_word(engine_field::resident_bytes, c.resident_bytes);
    block.set_word(engine_field::area_end, c.area_end);
  }
  const Outcome outcome = machine.run({}, [](HostPlatform& host) {
    grow_resident(host, EngineBlock(host, placement::kEngineSegment));
  });
  ASSERT_TRUE(outcome.end.has_value());
  EXPECT_EQ(outcome.end->way, RunEnded::Way::through_engine);
  EXPECT_EQ(outcome.end->exit_status, 0);
  EXPECT_EQ(outcome.end->handed_over, c.growth);
  MachineImage image = machine.image();
  EXPECT_EQ(machine.block(image).word(engine_field::resident_bytes), c.resident_bytes + c.growth);
}

// The definition area lies 200h bytes past the start of the engine's PSP.
INSTANTIATE_TEST_SUITE_P(Cases, GrowResident,
                         ::testing::Values(GrowthCase{0x1000, 0x1000, 0x0200},
                                           GrowthCase{0x0400, 0x9000, 0x8E00},  // 32 KB or more
                                           GrowthCase{0x1200, 0x1000, 0},        // exactly resident
                                           GrowthCase{0x2000, 0x1000, 0},        // negative: none
                                           GrowthCase{0x0000, 0xFFFE, 0xFFFF}));  // capped at FFFFh

// The largest area that the loader lays keeps FFFFh bytes resident, not a value wrapped past a
// word, so that a grow after it finds nothing to add.
TEST(GrowResident, TheLargestLoadedAreaIsAlreadyResident) {
  MachineFixture machine;
  machine.load_engine(placement::kMaxFreeWords);
  {
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    EXPECT_EQ(block.area_end(), 0xFFFE);
    EXPECT_EQ(block.word(engine_field::resident_bytes), 0xFFFF);
  }
  const Outcome outcome = machine.run({}, [](HostPlatform& host) {
    grow_resident(host, EngineBlock(host, placement::kEngineSegment));
  });
  ASSERT_TRUE(outcome.end.has_value());
  EXPECT_EQ(outcome.end->handed_over, 0);
}


// A definition stored as a recording: what the area holds afterwards, over a table of areas.
struct StoreCase {
  const char* name;
  std::function<void(EngineBlock&)> lay;  // the area before, rebuilt and consistent
  KeyWord key;
  testing::Definition words;
  bool stored;
};

using testing::define;
using testing::definition_of;
using testing::key_a;
using testing::key_b;
using testing::key_c;

const testing::Definition kThree{key_a, key_b, key_c};

// free_words so that exactly `words` key words fit after data_end.
void leave_room_for(EngineBlock& block, std::uint16_t words) {
  block.set_word(engine_field::free_words, static_cast<std::uint16_t>(words + 2));
  rebuild_free_area(block);
}

class StoreDefinition : public DefinitionArea, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(StoreDefinition, AppendsAtDataEndAsAMergeThatReplacesDoes) {
  const StoreCase& c = GetParam();
  c.lay(block);
  ASSERT_EQ(testing::area_fault(block), std::nullopt) << "the case's area";
  const testing::EngineMemory before = testing::engine_memory(block);
  const std::uint16_t data_end = block.data_end();
  const std::uint16_t free_words = block.free_words();
  const std::uint16_t area_end = block.area_end();
  std::vector<testing::Definition> others;
  for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2)
    if (slot != slot_of_key(c.key)) others.push_back(definition_of(block, key_of_slot(slot)));

  EXPECT_EQ(store_definition(block, c.key, c.words), c.stored);

  EXPECT_EQ(testing::area_fault(block), std::nullopt);
  if (!c.stored) {
    EXPECT_EQ(testing::difference(testing::engine_memory(block), before), "");
    return;
  }
  EXPECT_EQ(definition_of(block, c.key), c.words);
  std::vector<testing::Definition> others_after;
  for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2)
    if (slot != slot_of_key(c.key)) others_after.push_back(definition_of(block, key_of_slot(slot)));
  EXPECT_EQ(others_after, others) << "every other key keeps its definition";
  EXPECT_EQ(block.area_end(), area_end) << "the area ends where it did";
  const std::uint16_t used = c.words.empty() ? 0 : static_cast<std::uint16_t>(c.words.size() + 1);
  EXPECT_EQ(block.data_end(), data_end + 2 * used);
  EXPECT_EQ(block.free_words(), free_words - used);
  if (!c.words.empty()) {
    EXPECT_EQ(image.read_word(kDefs, *slot_of_key(c.key)), data_end);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Areas, StoreDefinition,
    ::testing::Values(
        StoreCase{"RoomForExactlyTheWords", [](EngineBlock& b) { leave_room_for(b, 3); }, 0x3F00,
                  kThree, true},
        StoreCase{"OneWordShort", [](EngineBlock& b) { leave_room_for(b, 2); }, 0x3F00, kThree,
                  false},
        StoreCase{"EmptyRecordingTakesTheDefinitionAway",
                  [](EngineBlock& b) { define(b, 0x3F00, kThree); }, 0x3F00, {}, true},
        StoreCase{"EmptyRecordingOfAKeyWithoutDefinition", [](EngineBlock&) {}, 0x3F00, {}, true},
        StoreCase{"AKeyThatHadADefinition",
                  [](EngineBlock& b) {
                    define(b, key_a, {key_b});
                    define(b, 0x3F00, {key_a, key_a});
                  },
                  0x3F00, kThree, true},
        StoreCase{"AKeyWhoseSlotWasSharedWithAnother",
                  [](EngineBlock& b) {
                    const Offset shared = define(b, 0x3F00, {key_c});
                    b.memory().write_word(b.defs_segment(), testing::slot(0x3B00), shared);
                  },
                  0x3F00, kThree, true},
        StoreCase{"AKeyWithoutSlot", [](EngineBlock&) {}, 0x8600, kThree, false}),
    [](const ::testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

// An area whose bounds no clear, load or merge leaves has no room to tell: nothing is stored
// into it, not even the taking away of a definition.
TEST_F(DefinitionArea, AStoreIntoAnAreaWithBoundsOutOfPlaceChangesNothing) {
  struct Bounds {
    std::uint16_t data_end, area_end;
  };
  for (const Bounds bounds : {Bounds{0x0300, 0x0400}, Bounds{0x0400, 0xFFFF}, Bounds{0x0400, 0x0402},
                              Bounds{0x0400, 0x0300}}) {
    define(block, 0x3F00, kThree);
    block.set_word(engine_field::data_end, bounds.data_end);
    block.set_word(engine_field::area_end, bounds.area_end);
    const testing::EngineMemory before = testing::engine_memory(block);
    EXPECT_EQ(appendable_words(block), std::nullopt) << std::hex << bounds.data_end;
    EXPECT_FALSE(store_definition(block, 0x3F00, {}));
    EXPECT_FALSE(store_definition(block, 0x3F00, kThree));
    EXPECT_EQ(testing::difference(testing::engine_memory(block), before), "");
    clear_definitions(block);
  }
}

// The machine's memory with a budget of writes, each word written at once as the image writes
// it: what a store killed after that many writes leaves.
class KilledMemory final : public Memory {
 public:
  KilledMemory(std::vector<std::uint8_t> bytes, std::size_t writes)
      : bytes_(std::move(bytes)), writes_left_(writes) {}
  std::uint8_t read_byte(Segment segment, Offset offset) const override {
    return bytes_[segment * 16u + offset];
  }
  void write_byte(Segment segment, Offset offset, std::uint8_t value) override {
    if (take_write()) bytes_[segment * 16u + offset] = value;
  }
  void write_word(Segment segment, Offset offset, std::uint16_t value) override {
    if (!take_write()) return;
    bytes_[segment * 16u + offset] = static_cast<std::uint8_t>(value);
    bytes_[segment * 16u + offset + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  bool killed() const { return killed_; }

 private:
  bool take_write() {
    if (writes_left_ == 0) return !(killed_ = true);
    --writes_left_;
    return true;
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t writes_left_;
  bool killed_ = false;
};

// Killed after any number of writes, the store leaves the key its old definition or its new one,
// and every other key its own. The area passes the check but between the two writes that move
// data_end and free_words, where only free_words is off.
TEST_F(DefinitionArea, AStoreKilledAtAnyMomentLeavesTheOldDefinitionOrTheNew) {
  define(block, key_a, {key_b});
  define(block, 0x3F00, {key_a, key_a});
  const testing::Definition old_definition = definition_of(block, 0x3F00);
  const std::vector<std::uint8_t> before = machine.image_bytes();

  int faulty_moments = 0;
  for (std::size_t writes = 0;; ++writes) {
    KilledMemory memory(before, writes);
    EngineBlock killed(memory, placement::kEngineSegment);
    ASSERT_TRUE(store_definition(killed, 0x3F00, kThree));
    const testing::Definition now = definition_of(killed, 0x3F00);
    EXPECT_TRUE(now == old_definition || now == kThree) << "after " << writes << " writes";
    EXPECT_EQ(definition_of(killed, key_a), testing::Definition{key_b});
    if (const std::optional<std::string> fault = testing::area_fault(killed)) {
      ++faulty_moments;
      EXPECT_NE(fault->find("free_words"), std::string::npos) << *fault;
    }
    if (!memory.killed()) {
      EXPECT_EQ(now, kThree);
      break;
    }
  }
  EXPECT_LE(faulty_moments, 1);
}

}  // namespace
}  // namespace farlim
