// What the display reports, turned into the engine's events: raw key events (the keys the user
// holds, and the presses that went past us), the keyboard's state and map, and the presses that
// a grab took; and the answers to those presses.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <cstdio>

#include "platform/x11/x11_display_state.h"

namespace farlim::x11 {
namespace {

// How long a grabbed press heard as a raw event may go without its core event before the server
// is asked for it: the two come together, except when the server holds the keyboard frozen
// with the press unreported, which it does now and then when a grabbed key follows a typed
// definition closely.
constexpr std::chrono::milliseconds kReportWait{20};

// A raw press on its way through a keyboard that does not wait on us: a grab of ours takes it,
// as a core press to come, or it reaches an application and is seen.
void decide(DisplayState& s, const DisplayState::HeardPress& heard) {
  if (s.grabs.count({heard.code, s.grab_state & 0xFF}) && !s.lifted.count(heard.code)) {
    if (s.unreported_presses++ == 0) s.unreported_since = Clock::now();
    s.unreported_time = heard.time;
    return;
  }
  if (heard.code > s.max_code) return;
  DisplayEvent seen;
  seen.kind = DisplayEvent::Kind::seen;
  seen.press = s.press_at(heard.code, s.state_now());
  seen.repeat = heard.repeat;
  s.pending.push_back(seen);
}

void heard_raw(DisplayState& s, XGenericEventCookie& cookie) {
  if (!XGetEventData(s.display, &cookie)) return;
  const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
  const int code = raw->detail;
  const bool press = cookie.evtype == XI_RawKeyPress;
  const bool from_xtest = s.xtest_keyboard < 0 || raw->sourceid == s.xtest_keyboard;
  const bool repeat = (raw->flags & XIKeyRepeat) != 0;
  const int device = raw->sourceid;
  const Time time = raw->time;
  XFreeEventData(s.display, &cookie);
  // Our own typing, in order; an event of ours that the server did not report (a release of a
  // key that XTest did not hold) is passed over.
  if (from_xtest) {
    const auto ours =
        std::find(s.typed_events.begin(), s.typed_events.end(), std::pair(code, press));
    if (ours != s.typed_events.end()) {
      s.typed_events.erase(s.typed_events.begin(), ours + 1);
      return;
    }
  }
  if (press) {
    s.held[device].insert(code);
    // Another key pressed ends the server's repeat of a held key, and so ends ours.
    if (s.repeat && s.repeat->code != code && !s.modifier_codes.count(code)) s.stop_repeat();
  } else {
    s.held[device].erase(code);
    s.held[kUnknownDevice].erase(code);
    if (s.repeat && s.repeat->code == code && !s.user_holds(code)) s.stop_repeat();
    // A key that our typing holds (a modifier pressed again for the user) is let go with the
    // user's: a release on the XTest device let go of it there already, one from another
    // device leaves it down on XTest, where the next typed press of it would be lost.
    if (s.typed_down.count(code)) {
      if (from_xtest)
        s.typed_down.erase(code);
      else
        s.fake(code, false);
    }
  }
  if (!press) return;
  // Behind a press held back so, the raw events run ahead of the keyboard.
  const DisplayState::HeardPress heard{code, repeat, time};
  if (s.keyboard_held() || !s.undecided.empty())
    s.undecided.push_back(heard);
  else
    decide(s, heard);
}

// A change of the map that touches only spare key codes may be our own binding, unless it moves
// a modifier; it is when those codes hold what we bound (spares_as_bound()).
bool binds_only_spares(const DisplayState& s, const XkbMapNotifyEvent& map) {
  const int first = map.first_key_sym;
  const int count = map.num_key_syms;
  bool ours = count > 0;
  for (int code = first; code < first + count; ++code)
    if (!s.is_spare(code)) ours = false;
  return ours && !(map.changed & XkbModifierMapMask);
}

void heard_keyboard(DisplayState& s, const XkbEvent& event) {
  if (event.any.xkb_type == XkbStateNotify) {
    s.core_state = event.state.compat_state;
    s.grab_state = event.state.compat_grab_mods;
    s.group = static_cast<unsigned>(event.state.group);
    return;
  }
  if (event.any.xkb_type == XkbMapNotify && binds_only_spares(s, event.map) &&
      s.spares_as_bound(event.map.first_key_sym, event.map.num_key_syms))
    return;
  if (event.any.xkb_type == XkbMapNotify || event.any.xkb_type == XkbNewKeyboardNotify) {
    s.load_map();
    if (s.pending.empty() || s.pending.back().kind != DisplayEvent::Kind::keys_changed)
      s.pending.push_back({DisplayEvent::Kind::keys_changed, {}, false, {}});
  }
}

void heard_grabbed_press(DisplayState& s, const XKeyEvent& key) {
  const int code = static_cast<int>(key.keycode);
  DisplayEvent press;
  if (s.awaiting) {
    // The first press heard and not yet through is this one: it came to us.
    press.kind = DisplayEvent::Kind::awaited;
    const auto heard = std::find_if(s.undecided.begin(), s.undecided.end(),
                                    [code](const auto& h) { return h.code == code; });
    if (heard != s.undecided.end()) s.undecided.erase(heard);
  } else {
    press.kind = DisplayEvent::Kind::grabbed;
    if (s.unreported_presses > 0) --s.unreported_presses;
    s.frozen = true;
    // Should the engine type it, it repeats as the server would have repeated it.
    s.taken = DisplayState::Repeat{code, Clock::now() + s.repeat_delay};
  }
  // A grab's event carries the modifiers alone (the compatibility state), not the group: the
  // group is the one the keyboard's state last said, which came before the press.
  press.press = s.press_at(code, XkbBuildCoreState(key.state, s.group));
  s.pending.push_back(press);
}

}  // namespace

void DisplayState::handle(XEvent& event) {
  if (event.type == GenericEvent && event.xcookie.extension == xi_opcode) {
    heard_raw(*this, event.xcookie);
  } else if (event.type == xkb_event_base) {
    heard_keyboard(*this, reinterpret_cast<const XkbEvent&>(event));
  } else if (event.type == KeyPress) {
    heard_grabbed_press(*this, event.xkey);
  } else if (event.type == KeyRelease) {
    // While the keys are awaited, a release says nothing: the next event, please.
    if (awaiting) XAllowEvents(display, SyncKeyboard, CurrentTime);
  } else if (event.type == MappingNotify) {
    XRefreshKeyboardMapping(&event.xmapping);
  }
}

bool DisplayState::keyboard_held() const {
  return frozen || awaiting || unreported_presses > 0;
}

void DisplayState::select_key_events(bool heard) {
  // Every key the user types, as raw events on the root window, whoever takes it: once, from
  // the master keyboard, with the device it came from.
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (heard) {
    XISetMask(mask_bits, XI_RawKeyPress);
    XISetMask(mask_bits, XI_RawKeyRelease);
  }
  XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
  XISelectEvents(display, root, &mask, 1);
}

void DisplayState::decide_heard() {
  while (!undecided.empty() && !keyboard_held()) {
    decide(*this, undecided.front());
    undecided.pop_front();
  }
}

void DisplayState::read_events() {
  while (XPending(display)) {
    XEvent event;
    XNextEvent(display, &event);
    handle(event);
  }
}

std::optional<DisplayEvent> Display::next_event() {
  DisplayState& s = *state_;
  if (s.pending.empty()) s.read_events();
  if (s.pending.empty()) return std::nullopt;
  DisplayEvent event = s.pending.front();
  s.pending.pop_front();
  return event;
}

void Display::pass() {
  DisplayState& s = *state_;
  // The press is handed on as though no grab of ours were there.
  if (s.frozen) XAllowEvents(s.display, ReplayKeyboard, CurrentTime);
  s.frozen = false;
  s.taken.reset();
  s.decide_heard();
  s.lay_lifted_when_settled();
}

void Display::take() {
  DisplayState& s = *state_;
  // The grab that the press began ends here, which lets the keyboard go on: what came after
  // the press meanwhile goes where it would have gone, and so will our own typing.
  s.frozen = false;
  XUngrabKeyboard(s.display, CurrentTime);
  s.decide_heard();
  s.lay_lifted_when_settled();
}

void Display::await_keys() {
  DisplayState& s = *state_;
  // The grab that the press began becomes one of the whole keyboard, before the keyboard
  // moves on: no key typed after the record key slips past to an application.
  const int grabbed =
      XGrabKeyboard(s.display, s.root, False, GrabModeAsync, GrabModeSync, CurrentTime);
  s.frozen = false;
  s.taken.reset();
  s.awaiting = grabbed == GrabSuccess;
  // Every press comes to us now: none is left to ask for, and no timer runs while the user
  // chooses the key.
  if (s.awaiting) s.unreported_presses = 0;
  if (!s.awaiting)
    std::fprintf(stderr, "farlim: the keyboard could not be grabbed for the key to define (%s)\n",
                 grabbed == AlreadyGrabbed ? "another client holds it"
                 : grabbed == GrabFrozen   ? "frozen by another client"
                                           : "refused");
  XAllowEvents(s.display, s.awaiting ? SyncKeyboard : AsyncKeyboard, CurrentTime);
  if (!s.awaiting) XUngrabKeyboard(s.display, CurrentTime);
  s.decide_heard();
  s.lay_lifted_when_settled();
}

void Display::await_next() { XAllowEvents(state_->display, SyncKeyboard, CurrentTime); }

void Display::end_await() {
  DisplayState& s = *state_;
  s.awaiting = false;
  XUngrabKeyboard(s.display, CurrentTime);
  s.decide_heard();
  s.lay_lifted_when_settled();
}

std::optional<Clock::time_point> DisplayState::press_overdue() const {
  if (unreported_presses == 0) return std::nullopt;
  return unreported_since + kReportWait;
}

void DisplayState::ask_for_press() {
  // A press reported and not read yet is no press held back: the round trip brings it.
  XSync(display, False);
  read_events();
  if (unreported_presses == 0 || frozen || awaiting) return;
  unreported_presses = 0;
  // Stamped with the press asked for: a grab that a later press began, reported meanwhile,
  // is left frozen (the server ignores an answer older than the grab).
  XAllowEvents(display, SyncKeyboard, unreported_time);
  XFlush(display);
  decide_heard();
  lay_lifted_when_settled();
}

}  // namespace farlim::x11
