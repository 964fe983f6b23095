// What the X display keeps between calls, shared by its parts: the connection and its claim
// (x11_display.cpp), the keyboard map (x11_keyboard_map.cpp), the grabs (x11_grabs.cpp), the
// events (x11_events.cpp) and the typing (x11_typing.cpp). Private to platform/x11/.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/x11/x11_display.h"
#include "platform/x11/x11_keysyms.h"

namespace farlim::x11 {

using Grab = std::pair<int, unsigned>;  // an X key code and the exact modifiers

// Xlib's error handler, which keeps the errors that a grab expects (x11_grabs.cpp).
int keep_request_error(::Display*, XErrorEvent* error);

struct DisplayState {
  ::Display* display = nullptr;
  std::string name;
  Window root = 0;
  Window owner = 0;  // the window that owns the engine's selection and shows its grabs
  int xi_opcode = 0;
  int xkb_event_base = 0;
  int xtest_keyboard = -1;  // the XInput device that XTest types through, -1 when not found

  // The live keyboard map.
  XkbDescPtr xkb = nullptr;
  int min_code = 8, max_code = 255;
  std::vector<std::optional<KeyCode>> key_of;  // by X key code
  unsigned alt_mask = 0, num_mask = 0, scroll_mask = 0;
  std::set<int> modifier_codes;  // keys that hold a modifier (not the locks)
  int shift_code = 0, ctrl_code = 0, alt_code = 0;
  std::vector<int> spare_codes;             // key codes without symbols, for missing characters
  std::map<int, Keysym> bound_spares;       // spare key codes bound now, and to what
  std::map<std::pair<Keysym, unsigned>, std::pair<int, bool>> found;  // character, locks: code, shift
  std::chrono::steady_clock::time_point spares_bound_at;  // the last typing that used a spare

  std::set<Grab> grabs;
  std::set<Grab> refused;  // the key codes and shift keys refused, reported once

  unsigned core_state = 0;  // the modifiers as core events carry them
  unsigned grab_state = 0;  // the modifiers that passive grabs are matched against

  // The keys that the user holds, by device, as the raw events tell; the presses and releases
  // of our own typing, in order, until their raw events have come; the keys our typing holds.
  std::map<int, std::set<int>> held;
  std::deque<std::pair<int, bool>> typed_events;
  std::set<int> typed_down;

  std::deque<DisplayEvent> pending;
  // A grabbed press was reported and the keyboard waits for pass(), take() or await_keys().
  bool frozen = false;
  // Raw presses of grabbed keys whose core press has not come yet, and the server time of the
  // last of them.
  int unreported_presses = 0;
  Time unreported_time = CurrentTime;
  bool awaiting = false;  // the whole keyboard is grabbed, each press waits for await_next()
  // Raw presses heard while the keyboard waits on us, or behind a grabbed press not yet
  // reported: where each goes is known only once the keyboard goes on (decide_heard()).
  struct HeardPress {
    int code;
    bool repeat;
    Time time;
  };
  std::deque<HeardPress> undecided;

  ~DisplayState() {
    if (xkb) XkbFreeKeyboard(xkb, 0, True);
  }

  // The keyboard map.
  void load_map();
  std::optional<unsigned> mask_of(ShiftState state) const;
  ShiftState shift_state(unsigned mask) const;
  KeyCode key_at(int code) const;  // 0 for a code past the map or of no key of the PC
  int code_of(KeyCode key) const;  // the first X key code of the key, 0 when it has none
  bool is_spare(int code) const;
  std::optional<std::pair<int, bool>> find_character(Keysym keysym);
  int bind_spare(Keysym keysym);
  void restore_spares();

  // The grabs.
  void regrab(int code);

  // The events.
  void handle(XEvent& event);
  void read_events();
  void decide_heard();

  // The typing.
  bool user_holds(int code) const;
  void fake(int code, bool press);
};

}  // namespace farlim::x11
