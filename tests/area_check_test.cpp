// The area check that the load, merge and fuzz tests rely on: it passes the areas that clear and
// define leave, and names each kind of breach.
#include "tests/support/area_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/key_files.h"
#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

using testing::key_a;
using testing::key_b;
using testing::key_c;
using testing::slot;

// One way to spoil a good area. name becomes part of the test's name, so it must be unique and
// made of letters and digits. breach gets its EngineBlock by value, yet its writes reach the
// machine's memory, where the check finds them.
struct BreachCase {
  const char* name;
  std::function<void(EngineBlock)> breach;
  const char* fault;  // a part of the message
};

// The plain test shares this fixture but runs without a parameter, so SetUp must not call
// GetParam().
class AreaCheck : public ::testing::TestWithParam<BreachCase> {
 protected:
  // 'a' and 'b' defined; 'b' at data_end - 6 (one word and its end), the last definition.
  void SetUp() override {
    machine.load_engine(8);
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    // key_b has to be defined last: breaches below count back from data_end into its definition.
    testing::define(block, key_a, {key_b, key_c});
    testing::define(block, key_b, {key_c});
  }
  testing::MachineFixture machine;
};

TEST_F(AreaCheck, PassesClearedAndDefinedAreas) {
  MachineImage image = machine.image();
  EngineBlock block = machine.block(image);
  EXPECT_EQ(testing::area_fault(block), std::nullopt);
  // Changed before clearing, so that the second check sees what clear_definitions makes of the
  // field and not what SetUp left in it.
  block.set_word(engine_field::free_words, 1);
  clear_definitions(block);
  EXPECT_EQ(testing::area_fault(block), std::nullopt);
}

TEST_P(AreaCheck, NamesTheBreach) {
  MachineImage image = machine.image();
  EngineBlock block = machine.block(image);
  GetParam().breach(block);
  const std::optional<std::string> fault = testing::area_fault(block);
  // An assertion that ends the test, since the next line dereferences fault.
  ASSERT_TRUE(fault.has_value());
  EXPECT_NE(fault->find(GetParam().fault), std::string::npos) << *fault;
}

// The offset counts from the start of the definitions segment, not of the engine's block. It is
// narrowed to Offset with no range check, so callers keep it inside the area.
void set_area_word(EngineBlock block, std::uint32_t at, std::uint16_t word) {
  block.memory().write_word(block.defs_segment(), static_cast<Offset>(at), word);
}

// Each breach starts from the area that SetUp leaves. In OddSlotWithoutEnd the reading goes in
// steps of two bytes from data_end - 5 to - 3 and - 1, and so steps over the end word at data_end
// - 2.
INSTANTIATE_TEST_SUITE_P(
    Breaches, AreaCheck,
    ::testing::Values(
        BreachCase{"Header", [](EngineBlock b) { set_area_word(b, 0, 0xFFFE); }, "header word"},
        BreachCase{"DataEndInTable",
                   [](EngineBlock b) {
                     // data_end moves first, so that the free area is rebuilt with the moved value
                     // in place.
                     b.set_word(engine_field::data_end, 0x0300);
                     rebuild_free_area(b);
                   },
                   "slot table"},
        BreachCase{"SlotInTable", [](EngineBlock b) { set_area_word(b, slot(key_c), 0x0308); },
                   "outside"},
        BreachCase{"SlotAtDataEnd",
                   [](EngineBlock b) { set_area_word(b, slot(key_c), b.data_end()); }, "outside"},
        BreachCase{"LastDefinitionUnended",
                   [](EngineBlock b) { set_area_word(b, b.data_end() - 2u, key_c); }, "no end"},
        BreachCase{"OddSlotWithoutEnd",  // the even words end, the odd ones never do
                   [](EngineBlock b) { set_area_word(b, slot(key_c), static_cast<std::uint16_t>(b.data_end() - 5u)); },
                   "no end"},
        BreachCase{"FillerChanged", [](EngineBlock b) { set_area_word(b, b.data_end() + 4u, 0); },
                   "free area word"},
        BreachCase{"MarkerMissing",
                   [](EngineBlock b) { set_area_word(b, b.area_end() - 2u, kFiller); },
                   "area end marker"},
        BreachCase{"AreaEndOff",
                   [](EngineBlock b) {
                     // One word lower than the true end. The expected text has an underscore, so
                     // the "area end marker" message of the case before would not satisfy it.
                     b.set_word(engine_field::area_end, static_cast<std::uint16_t>(b.area_end() - 2));
                   },
                   "area_end"},
        BreachCase{"NoFreeWords",
                   [](EngineBlock b) { b.set_word(engine_field::free_words, 0); }, "free_words"},
        BreachCase{"NotRebuilt", [](EngineBlock b) { b.set_byte(engine_field::area_rebuilt, 0); },
                   "area_rebuilt"}),
    [](const ::testing::TestParamInfo<BreachCase>& info) { return info.param.name; });

}  // namespace
}  // namespace farlim
