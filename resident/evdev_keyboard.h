// The keyboard that the input event filter reads its keys by and types its definitions for: the
// PC's US keyboard here, the user's layout in evdev_layout_keyboard.h. It follows the key
// records that go out to the device behind, the user's and the filter's own, so that its state
// is the one the display server or console will have.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/pc/layout_keyboard.h"
#include "platform/pc/pc_keyboard.h"
#include "resident/key_translator.h"

namespace farlim {

class EvdevKeyboard {
 public:
  virtual ~EvdevKeyboard() = default;

  // One key record going out (value 0 a release, 1 a press, 2 a repeat): for a press or repeat,
  // the key word it gives, read in the state before it; then the state takes the record.
  virtual std::optional<KeyWord> feed(KeyCode key, std::int32_t value) = 0;
  // The press just fed does not go out after all (the engine took it): the state is again as
  // the device behind has it.
  virtual void take_back(KeyCode key) = 0;

  // The presses that type `word` now, in the group and with the locks as they stand; none
  // when no press gives it.
  virtual std::optional<LayoutTyping> typing(KeyWord word) const = 0;
  // The key that a stroke holds for level 3 (AltGr); 0 when nothing types at that level.
  virtual KeyCode level3_key() const = 0;
  // The last key that went out was a dead key: the display server waits for the key that
  // completes it, and would take the first key typed next for that.
  virtual bool dead_key_waits() const { return false; }
};

// The PC's US keyboard: a press is the BIOS's key word for the key with the shift keys and
// locks as the stream has set them, and a word is typed by the press that gives it there.
class UsKeyboard final : public EvdevKeyboard {
 public:
  std::optional<KeyWord> feed(KeyCode key, std::int32_t value) override;
  void take_back(KeyCode key) override;
  std::optional<LayoutTyping> typing(KeyWord word) const override;
  KeyCode level3_key() const override { return 0; }

 private:
  ShiftTracker shifts_;
  ShiftTracker before_press_;  // as it was before the press fed last
};

}  // namespace farlim
