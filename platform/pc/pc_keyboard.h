// The PC keyboard as the BIOS keyboard service (interrupt 16h, function 00h, the US keyboard)
// reads it: the key word of a key pressed with shift keys held, and that table read backwards.
// Keys are named by the Linux input subsystem's numbers, which are the PC scan codes for the
// keys of the original keyboard (KEY_ESC 1 ... KEY_KPDOT 83).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/platform.h"

namespace farlim {

using KeyCode = std::uint16_t;

namespace key_code {
inline constexpr KeyCode esc = 1, backspace = 14, tab = 15, enter = 28, left_ctrl = 29,
                         a = 30, left_shift = 42, right_shift = 54, kp_asterisk = 55,
                         left_alt = 56, space = 57, caps_lock = 58, f1 = 59, f10 = 68,
                         num_lock = 69, scroll_lock = 70, kp7 = 71, kp_dot = 83, f11 = 87,
                         f12 = 88, kp_enter = 96, right_ctrl = 97, kp_slash = 98,
                         right_alt = 100, home = 102, up = 103, page_up = 104, left = 105,
                         right = 106, end = 107, down = 108, page_down = 109, insert = 110,
                         del = 111;
}  // namespace key_code

struct ShiftState {
  bool shift = false, ctrl = false, alt = false, caps_lock = false, num_lock = false;
  friend bool operator==(const ShiftState&, const ShiftState&) = default;
};

// The key word that the BIOS gives for the key pressed in that state; none for a shift or lock
// key and for a combination that function 00h does not report. F11 and F12 give 8500h and 8600h
// (with Shift, Ctrl, Alt 87h-8Ch), which have no slot.
std::optional<KeyWord> bios_key_word(KeyCode key, ShiftState state);

// One press that gives a key word: the key and the shift keys to hold.
struct KeyStroke {
  KeyCode key = 0;
  bool shift = false, ctrl = false, alt = false;
  friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

// A press that gives `word` while Caps Lock and Num Lock are as in `locks` (its shift, ctrl and
// alt are not read), with the fewest shift keys; none when no press gives it.
std::optional<KeyStroke> stroke_of(KeyWord word, ShiftState locks);

// Every key that gives a key word in some state, in the table's order.
std::span<const KeyCode> pc_keys();

}  // namespace farlim
