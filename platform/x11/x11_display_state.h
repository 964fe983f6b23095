// What the X display keeps between calls, shared by its parts: the connection and its claim
// (x11_display.cpp), the keyboard map (x11_keyboard_map.cpp), the grabs (x11_grabs.cpp), the
// events (x11_events.cpp) and the typing (x11_typing.cpp). Private to platform/x11/.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/pc/layout_keyboard.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_keysyms.h"

namespace farlim::x11 {

using Grab = std::pair<int, unsigned>;  // an X key code and the exact modifiers

// The device of keys found down, not heard going down.
inline constexpr int kUnknownDevice = -1;

// The keysym at level 1 of the key code in the group (the key's own group that it comes to);
// NoSymbol for a key without symbols (x11_keyboard_map.cpp).
Keysym level1(XkbDescPtr xkb, int code, unsigned group = 0);

// Xlib's error handler, which keeps the errors that a grab expects (x11_grabs.cpp).
int keep_request_error(::Display*, XErrorEvent* error);

// One key typed: its X key code, with the shift keys held around it (level3: the map's level-3
// key, AltGr); or, for a character that the map lacks, the keysym that a spare key code is bound
// to just before it is typed.
struct Step {
  int code;
  bool shift, level3, ctrl, alt;
  Keysym spare = NoSymbol;
};

// Where a character is in the live map: the key code, and the levels to hold for it.
struct CharacterPlace {
  int code;
  bool shift, level3;
};

// A definition queued for typing, whole: its keys, found in the map as its typing begins, and
// how many are typed. A spare code is bound as its key comes, so that a definition with more
// missing characters than there are spares binds each anew only after its last key went.
struct QueuedTyping {
  std::vector<TypedKey> keys;
  std::vector<Step> steps;
  bool begun = false;
  std::size_t typed = 0;
};

using Clock = std::chrono::steady_clock;

struct DisplayState {
  ::Display* display = nullptr;
  std::string name;
  Window root = 0;
  Window owner = 0;  // the window that owns the engine's selection and shows its grabs
  int xi_opcode = 0;
  int xkb_event_base = 0;
  int xtest_keyboard = -1;  // the XInput device that XTest types through, -1 when not found

  // The live keyboard map: its groups, the masks of Alt, the level-3 modifier (AltGr), Num Lock
  // and Scroll Lock, the keys that hold a modifier, the keys the typing holds for Shift, Ctrl,
  // Alt and level 3, and the presses the engine may grab.
  XkbDescPtr xkb = nullptr;
  int min_code = 8, max_code = 255;
  int groups = 1;
  unsigned alt_mask = 0, level3_mask = 0, num_mask = 0, scroll_mask = 0;
  std::map<int, unsigned> modifier_codes;  // keys that hold a modifier (not a lock), and its mask
  int shift_code = 0, ctrl_code = 0, alt_code = 0, level3_code = 0;
  std::vector<GrabChoice> grab_choices;
  std::vector<int> spare_codes;             // key codes without symbols, for missing characters
  std::map<int, Keysym> bound_spares;       // spare key codes bound now, and their level 1
  // Characters found, by the character and the state (locks and group) they were looked for in.
  std::map<std::pair<char32_t, unsigned>, std::optional<CharacterPlace>> found;
  Clock::time_point spares_bound_at;  // the last typing that used a spare
  // The server's repeat of a held key: whether it repeats at all, after how long, how often,
  // and which keys (by code) it repeats.
  bool repeats = false;
  std::chrono::milliseconds repeat_delay{660}, repeat_interval{40};
  std::vector<bool> repeating_code;

  std::set<Grab> grabs;    // the grabs held (or lifted for a typing)
  std::set<Grab> refused;  // the key codes with Shift, Ctrl and Alt refused, reported once
  std::set<int> lifted;    // key codes whose grabs are lifted while a typing uses them

  unsigned core_state = 0;  // the modifiers as core events carry them
  unsigned grab_state = 0;  // the modifiers that passive grabs are matched against
  unsigned group = 0;       // the group in force

  // The keys that the user holds, by device, as the raw events tell; the presses and releases
  // of our own typing, in order, until their raw events have come; the keys our typing holds.
  std::map<int, std::set<int>> held;  // kUnknownDevice: down when the engine began to listen
  std::deque<std::pair<int, bool>> typed_events;
  std::set<int> typed_down;

  // The typing: the definitions queued, the pause between typed keys and when the next may go,
  // and the modifiers of the user's released for it, to press again once it has drained.
  std::deque<QueuedTyping> typing;
  std::chrono::milliseconds key_delay{0};
  Clock::time_point next_key_at;
  std::set<int> released_for_typing;
  // A held key whose press was typed: it repeats at `at` while the user holds it. And the
  // repeat that the press last taken (or repeated) begins once type() queues its definition.
  struct Repeat {
    int code = 0;
    Clock::time_point at;
  };
  std::optional<Repeat> repeat;
  std::optional<Repeat> taken;

  std::deque<DisplayEvent> pending;
  // A grabbed press was reported and the keyboard waits for pass(), take() or await_keys().
  bool frozen = false;
  // Raw presses of grabbed keys whose core press has not come yet, and the server time of the
  // last of them.
  int unreported_presses = 0;
  Time unreported_time = CurrentTime;
  Clock::time_point unreported_since;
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
  ShiftState shift_state(unsigned mask) const;
  // What the map makes of a press of the key code in `state` (a core event's: the modifiers,
  // the group in bits 13-14), and the key word that gives.
  LayoutPress layout_press(int code, unsigned state) const;
  Press press_at(int code, unsigned state) const;
  // The state of a press heard now: the modifiers as core events carry them, the group in force.
  unsigned state_now() const;
  // The PC key at the key code's place in the group: the key its level-1 keysym is for a key
  // without a character, else the key at its place on the keyboard (evdev's key codes, the
  // input subsystem's key number plus 8, as Xorg's evdev and libinput drivers, Xwayland and
  // Xvfb have them). 0 for none.
  KeyCode place_key(int code, unsigned group) const;
  // The key code that types the stroke in the group in force; 0 when the map has none.
  int code_for(const KeyStroke& stroke) const;
  // The grab as the user's keyboard names it: "Ctrl+Alt+F1", "AltGr+q".
  std::string describe(const Grab& grab) const;
  bool is_spare(int code) const;
  std::optional<Clock::time_point> spares_due() const;
  std::optional<CharacterPlace> find_character(char32_t character);
  // The step that types a character the map lacks on a spare code, at the level that gives it
  // there with Caps Lock as it stands.
  Step spare_step(char32_t character) const;
  // Binds a spare code to the keysym; `paused` says that the longest bound had to be taken,
  // after a pause for the key typed on it.
  int bind_spare(Keysym keysym, bool& paused);
  // Gives back the spare codes that still hold what we bound; another client's binding of one
  // meanwhile is left alone.
  void restore_spares();
  // Whether a change of the map that touched these codes alone was our own binding of spares.
  bool spares_as_bound(int first, int count);

  // The grabs.
  void show_grabs();
  void lift_grabs(const std::vector<Step>& steps);
  void lay_lifted();
  void lay_lifted_when_settled();

  // The events.
  void handle(XEvent& event);
  void read_events();
  void decide_heard();
  void select_key_events(bool heard);
  std::optional<Clock::time_point> press_overdue() const;
  void ask_for_press();
  bool keyboard_held() const;

  // The typing.
  bool user_holds(int code) const;
  // The modifiers the user holds, with the locks as they are.
  unsigned user_modifiers() const;
  void fake(int code, bool press);
  void type_due();
  void repeat_due(Clock::time_point now);
  std::optional<Clock::time_point> typing_due() const;  // the next key or repeat, if any
  void stop_repeat() { repeat.reset(); }
};

}  // namespace farlim::x11
