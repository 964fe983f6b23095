// The user's keyboard layout as the input event filter reads keys and types definitions by it:
// libxkbcommon's keymap of the layout chosen (an option, XKB_DEFAULT_LAYOUT, the system's
// keyboard configuration, else us), a state that every key record going out is fed to, and the
// table of the presses that type each character, made once for each keymap. When the layout
// follows the configuration file, a change of the file is followed at the next key.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keymap/keymap.h"
#include "platform/keymap/layout_choice.h"
#include "platform/pc/layout_keyboard.h"
#include "resident/evdev_keyboard.h"

namespace farlim {

class LayoutKeyboard final : public EvdevKeyboard {
 public:
  // The layout `option` names (as option_name, "--layout"), else the environment's, else the
  // configuration file's, else us; compiled with the compose table of the environment's locale.
  // Throws HostError for an option not of the form, or a layout that cannot be compiled.
  LayoutKeyboard(const std::optional<std::string>& option, std::string_view option_name,
                 keymap::Environment environment = keymap::process_environment);

  std::optional<KeyWord> feed(KeyCode key, std::int32_t value) override;
  void take_back(KeyCode key) override;
  // The state is the display server's: the filter's own keys go through it as well (a modifier
  // pressed again for the user may switch the group there, as the user's keys would).
  void typed(KeyCode key, std::int32_t value) override;
  std::optional<LayoutTyping> typing(KeyWord word) const override;
  KeyCode level3_key() const override { return layout_.table.level3_key; }
  bool dead_key_waits() const override { return waiting_dead_key_.has_value(); }

  // The layout typed for and where it was said: "de(nodeadkeys) (from /etc/default/keyboard)".
  std::string description() const { return choice_.description(); }
  // The layout as the option writes it: "de(nodeadkeys)".
  std::string layout_text() const { return keymap::layout_text(choice_.names); }

  // When the layout follows the configuration file and the file has changed (one stat): the
  // layout the file names now is compiled and in force from the next key on, the locks and
  // the keys held carried over. What there is to say of it: the new layout's description, or
  // why the file's layout cannot be used (the old one then stays, said once for each change of
  // the file); none when nothing changed.
  std::optional<std::string> follow_configuration();

 private:
  // One layout compiled: the state of its keymap, its typing table, and whether a compose
  // table gives its dead keys' characters.
  struct Layout {
    keymap::KeymapState state;
    LayoutTable table;
    bool composes = false;
  };
  // What the press fed last found, for taking it back (key 0: none).
  struct PressFed {
    KeyCode key = 0;
    bool was_down = false;
    std::optional<LayoutStroke> waiting_dead_key;
  };

  static Layout compiled(const keymap::LayoutNames& names, const std::string& locale);
  void follow_dead_keys(const LayoutPress& press);

  keymap::Environment environment_;
  std::string option_name_;
  std::string locale_;  // whose compose table gives the dead keys' characters
  keymap::LayoutChoice choice_;
  Layout layout_;
  // A dead key that went out last, as its stroke: the display server waits for its key.
  std::optional<LayoutStroke> waiting_dead_key_;
  PressFed press_fed_;
  std::bitset<kKeyCodeCount> down_;
};

}  // namespace farlim
