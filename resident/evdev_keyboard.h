// The keyboard that the input event filter reads its keys by and types its definitions for: the
// PC's US keyboard here, the user's layout in evdev_layout_keyboard.h. It follows the user's key
// records as they go out to the device behind, and the layout's the filter's own too, so that
// its state is the one the display server or console will have.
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

  // One key record of the user's (value 0 a release, 1 a press, 2 a repeat; key below
  // kKeyCodeCount): for a press or repeat, the key word it gives, read in the state before it;
  // then the state takes the record.
  virtual std::optional<KeyWord> feed(KeyCode key, std::int32_t value) = 0;
  // The press just fed does not go out after all (the engine took it): the state is again as
  // the device behind has it.
  virtual void take_back(KeyCode key) = 0;
  // A key record that the filter itself puts out (a press or a release), while it types.
  virtual void typed(KeyCode key, std::int32_t value) = 0;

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
  // The state is the user's keys as the BIOS saw them: the filter's own typing leaves it be.
  void typed(KeyCode, std::int32_t) override {}
  std::optional<LayoutTyping> typing(KeyWord word) const override;
  KeyCode level3_key() const override { return 0; }

 private:
  ShiftTracker shifts_;
  ShiftTracker before_press_;  // as it was before the press fed last
};

}  // namespace farlim
