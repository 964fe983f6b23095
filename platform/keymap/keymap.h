// The user's keyboard layout as the display servers compile it: libxkbcommon's keymap of the
// chosen names, the state a stream of key records puts it in, and the table of the presses that
// type each character. xkbcommon stays inside this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/keymap/layout_choice.h"
#include "platform/pc/layout_keyboard.h"
#include "platform/pc/pc_keyboard.h"

namespace farlim::keymap {

// The locale whose compose table gives the dead keys' characters: the first of LC_ALL,
// LC_CTYPE and LANG that is set; en_US.UTF-8 for none, C or POSIX, whose tables have no dead keys.
std::string compose_locale(const Environment& environment = process_environment);

class Keymap {
 public:
  // Compiles the keymap of `names` as given (no XKB_DEFAULT_ variable is consulted); dead keys'
  // sequences come from the compose table of `locale`, or en_US.UTF-8's when it has none.
  // Throws HostError naming the layout, with xkbcommon's reason, when it cannot be compiled.
  explicit Keymap(const LayoutNames& names, const std::string& locale = compose_locale());
  ~Keymap();
  Keymap(Keymap&&) noexcept;
  Keymap& operator=(Keymap&&) noexcept;

  const LayoutNames& names() const;
  // The groups (layouts) of the keymap: two for "us,ru".
  std::size_t group_count() const;
  // Whether a compose table was found: without one, no character is typed by a dead key.
  bool has_compose_table() const;

  // The typing table, made by walking every key at every level (none, Shift, AltGr, both) in
  // each group and state of Caps Lock and Num Lock: for each character the fewest modifiers on
  // the main keys, then the national keys, then the keypad; where no single press gives a
  // character, a dead key and the key after it, as the compose table combines them. Made anew
  // at each call.
  LayoutTable typing_table() const;

 private:
  friend class KeymapState;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The keymap's state as a stream of key records leaves it: the shift keys, the levels, the locks
// and the group, all off at the start. Every key record of the stream goes through it, so that
// a group switch by the keymap's own keys (us,ru with grp:alt_shift_toggle) is followed.
class KeymapState {
 public:
  // The keymap need not outlive the state.
  explicit KeymapState(const Keymap& keymap);
  ~KeymapState();
  KeymapState(KeymapState&&) noexcept;
  KeymapState& operator=(KeymapState&&) noexcept;

  // One key record (value 1 a press, 2 a repeat, 0 a release): what the press gives, taken
  // before the record changes the state (so that a key's own level is the one it was pressed
  // at). A press of a key already down and a release of one not down leave the state as it is,
  // as does a repeat.
  LayoutPress feed(KeyCode key, std::int32_t value);
  // What a press of `key` would give now.
  LayoutPress press_of(KeyCode key) const;

  // The group in force, 0 for the first.
  std::size_t group() const;
  // The effective Shift, Ctrl and Alt (the layout's Alt, not AltGr) and the locks.
  ShiftState shift_state() const;
  bool down(KeyCode key) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Unicode character a keysym stands for; none for keysyms without one (F1, Shift, dead keys).
std::optional<char32_t> character_of_keysym(std::uint32_t keysym);
// A keysym of a key without a character of its own: the keyboard's function block (F1, the
// cursor keys, Enter, Tab, Backspace, Esc, the keypad, the shift and lock keys), and Shift-Tab.
// X and xkbcommon number keysyms alike.
bool is_function_keysym(std::uint32_t keysym);

}  // namespace farlim::keymap
