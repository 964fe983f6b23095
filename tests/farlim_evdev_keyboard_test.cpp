// The input event filter's keyboards side by side: the layout's under us reads every key of the
// PC's and types every definition as the PC's US table does, record for record.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/engine_block.h"
#include "platform/input_events/input_record.h"
#include "platform/machine/machine_image.h"
#include "resident/evdev_filter.h"
#include "resident/evdev_keyboard.h"
#include "resident/evdev_layout_keyboard.h"
#include "resident/key_translator.h"
#include "tests/support/key_files.h"
#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

// No XKB_DEFAULT_ variable and no configuration file: the option alone names the layout, and
// en_US.UTF-8 gives the dead keys.
std::optional<std::string> no_variable(std::string_view name) {
  if (name == "FARLIM_KEYBOARD_CONFIG") return "/nonexistent/keyboard";
  return std::nullopt;
}

LayoutKeyboard us_layout() { return LayoutKeyboard(std::string("us"), "--layout", no_variable); }

struct Record {
  KeyCode key;
  std::int32_t value;
};

// Every key of the PC's table pressed, repeated and released with each set of shift keys held,
// in each state of Caps Lock and Num Lock that its lock keys give.
std::vector<Record> every_key_in_every_state() {
  std::vector<Record> records;
  const std::vector<std::vector<KeyCode>> held = {{},
                                                  {key_code::left_shift},
                                                  {key_code::right_ctrl},
                                                  {key_code::left_alt},
                                                  {key_code::right_alt},
                                                  {key_code::right_shift, key_code::left_ctrl}};
  bool caps_lock = false, num_lock = false;
  for (int locks = 0; locks < 4; ++locks) {
    if (caps_lock != ((locks & 1) != 0))
      records.insert(records.end(), {{key_code::caps_lock, 1}, {key_code::caps_lock, 0}});
    if (num_lock != ((locks & 2) != 0))
      records.insert(records.end(), {{key_code::num_lock, 1}, {key_code::num_lock, 0}});
    caps_lock = (locks & 1) != 0;
    num_lock = (locks & 2) != 0;
    for (const std::vector<KeyCode>& modifiers : held) {
      for (const KeyCode modifier : modifiers) records.push_back({modifier, 1});
      for (KeyCode key = 1; key < 128; ++key) {
        if (key == key_code::caps_lock || key == key_code::num_lock ||
            ShiftTracker::is_shift_key(key))
          continue;
        records.insert(records.end(), {{key, 1}, {key, 2}, {key, 0}});
      }
      for (const KeyCode modifier : modifiers) records.push_back({modifier, 0});
    }
  }
  return records;
}

TEST(EvdevKeyboards, UnderUsTheLayoutReadsEveryKeyAsTheUsTable) {
  UsKeyboard us;
  LayoutKeyboard layout = us_layout();
  for (const Record& record : every_key_in_every_state()) {
    SCOPED_TRACE("key " + std::to_string(record.key) + " value " + std::to_string(record.value));
    const std::optional<KeyWord> by_us = us.feed(record.key, record.value);
    const std::optional<KeyWord> by_layout = layout.feed(record.key, record.value);
    // A key the PC lacks (the ISO key beside left Shift) gives the character it carries.
    if (layout_keyboard_detail::is_pc_key(record.key)) {
      ASSERT_EQ(by_layout, by_us);
    }
  }
}

// The filter over a machine with definitions of every kind of word: characters, control and
// function keys, Ctrl and Alt words, keypad words and words no key gives.
class EvdevFilterRun {
 public:
  EvdevFilterRun(testing::MachineFixture& machine, EvdevKeyboard& keyboard)
      : image_(machine.image()),
        translator_(
            image_, [] { return false; }, nullptr),
        filter_(translator_, sink_, keyboard) {}
  std::vector<InputRecord> run(const std::vector<Record>& records) {
    for (const Record& record : records) {
      filter_.feed({5, 0, evdev::kKey, record.key, record.value});
      filter_.feed({5, 0, evdev::kSynchronize, evdev::kReport, 0});
    }
    filter_.finish();
    return sink_.records;
  }

 private:
  struct Collected final : RecordSink {
    void put(const InputRecord& record) override { records.push_back(record); }
    std::vector<InputRecord> records;
  };
  MachineImage image_;
  KeyTranslator translator_;
  Collected sink_;
  EvdevFilter filter_;
};

TEST(EvdevKeyboards, UnderUsTheLayoutTypesEveryDefinitionAsTheUsTable) {
  testing::MachineFixture machine;
  machine.load_engine();
  {
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    testing::Definition printable;
    for (unsigned character = 0x20; character <= 0x7E; ++character)
      printable.push_back(us_key_word(character));
    testing::define(block, 0x3B00, printable);  // F1
    testing::define(block, 0x3C00,              // F2
                    {0x1C0D, 0x0F09, 0x011B, 0x0E08, 0x1E01, 0x7300, 0x2D00, 0x3B00, 0x5400, 0x4800,
                     0x372A, 0x4737, 0x4C35, 0x0041, 0x0001, 0x0000, 0x0082, 0x2884});
    testing::define(block, 0x2000, testing::typed_text("Dear"));  // Alt-D
    testing::define(block, 0x5E00, testing::typed_text("abc"));   // Ctrl-F1
    testing::define(block, 0x1E41, testing::typed_text("Zz"));    // A
  }
  const std::vector<Record> records = every_key_in_every_state();
  UsKeyboard us;
  const std::vector<InputRecord> by_us = EvdevFilterRun(machine, us).run(records);
  LayoutKeyboard layout = us_layout();
  const std::vector<InputRecord> by_layout = EvdevFilterRun(machine, layout).run(records);
  ASSERT_GT(by_us.size(), records.size() * 2) << "nothing was typed";
  ASSERT_EQ(by_layout.size(), by_us.size());
  for (std::size_t i = 0; i < by_us.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    ASSERT_EQ(by_layout[i], by_us[i]);
  }
}

}  // namespace
}  // namespace farlim
