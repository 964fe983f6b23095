// The live keyboard map: which PC key each X key code is, the modifiers' masks, the keys that
// hold them, and the spare key codes bound for characters that the map lacks.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <thread>

#include "platform/x11/x11_display_state.h"

namespace farlim::x11 {
namespace {

// How long spare key codes stay bound after the typing that bound them: a client reads the map
// when it comes to the key, so a code restored at once would often type nothing. And the pause
// before a spare still in use is bound anew, when a definition needs more of them than there are.
constexpr std::chrono::milliseconds kSpareHold{1000};
constexpr std::chrono::milliseconds kRebindPause{50};

bool is_lock_keysym(Keysym keysym) {
  return keysym == XK_Caps_Lock || keysym == XK_Shift_Lock || keysym == XK_Num_Lock ||
         keysym == XK_Scroll_Lock;
}

Keysym level1(XkbDescPtr xkb, int code) {
  if (XkbKeyNumGroups(xkb, code) == 0 || XkbKeyGroupWidth(xkb, code, 0) == 0) return NoSymbol;
  return XkbKeySymEntry(xkb, code, 0, 0);
}

// The PC key of each code, and the left Shift, Ctrl and Alt that the typing holds.
void read_keys(DisplayState& s) {
  s.key_of.assign(static_cast<std::size_t>(s.max_code) + 1, std::nullopt);
  s.shift_code = s.ctrl_code = s.alt_code = 0;
  for (int code = s.min_code; code <= s.max_code; ++code) {
    const Keysym keysym = level1(s.xkb, code);
    s.key_of[static_cast<std::size_t>(code)] = key_of_keysym(keysym);
    if (keysym == XK_Shift_L && !s.shift_code) s.shift_code = code;
    if (keysym == XK_Control_L && !s.ctrl_code) s.ctrl_code = code;
    if (keysym == XK_Alt_L && !s.alt_code) s.alt_code = code;
  }
}

// The masks of Alt, Num Lock and Scroll Lock and the keys that hold a modifier; returns every
// key code that the modifier map names.
std::set<int> read_modifiers(DisplayState& s) {
  s.alt_mask = s.num_mask = s.scroll_mask = 0;
  s.modifier_codes.clear();
  std::set<int> in_modifier_map;
  XModifierKeymap* modifiers = XGetModifierMapping(s.display);
  for (int modifier = 0; modifier < 8; ++modifier)
    for (int i = 0; i < modifiers->max_keypermod; ++i) {
      const int code = modifiers->modifiermap[modifier * modifiers->max_keypermod + i];
      if (code == 0) continue;
      in_modifier_map.insert(code);
      const Keysym keysym = level1(s.xkb, code);
      const unsigned mask = 1u << modifier;
      if (modifier >= Mod1MapIndex && !s.alt_mask &&
          (keysym == XK_Alt_L || keysym == XK_Alt_R || keysym == XK_Meta_L))
        s.alt_mask = mask;
      if (keysym == XK_Num_Lock && modifier >= Mod1MapIndex) s.num_mask = mask;
      if (keysym == XK_Scroll_Lock && modifier >= Mod1MapIndex) s.scroll_mask = mask;
      if (!is_lock_keysym(keysym)) s.modifier_codes[code] |= mask;
    }
  XFreeModifiermap(modifiers);
  return in_modifier_map;
}

// Whether the server repeats a held key, when and how often, and which keys, as XKB's
// controls say.
void read_repeat(DisplayState& s) {
  s.repeats = false;
  s.repeating_code.assign(static_cast<std::size_t>(s.max_code) + 1, false);
  if (XkbGetControls(s.display, XkbRepeatKeysMask | XkbPerKeyRepeatMask | XkbControlsEnabledMask,
                     s.xkb) != Success ||
      !s.xkb->ctrls)
    return;
  const XkbControlsRec& controls = *s.xkb->ctrls;
  s.repeats = (controls.enabled_ctrls & XkbRepeatKeysMask) != 0;
  s.repeat_delay = std::chrono::milliseconds(controls.repeat_delay);
  s.repeat_interval = std::chrono::milliseconds(std::max<unsigned>(controls.repeat_interval, 1));
  for (int code = s.min_code; code <= s.max_code; ++code)
    s.repeating_code[static_cast<std::size_t>(code)] =
        ((controls.per_key_repeat[code / 8] >> (code % 8)) & 1) != 0;
}

// What the server's map holds on a key code now, at its first level.
Keysym keysym_on_server(::Display* display, int code) {
  int per_code = 0;
  KeySym* symbols = XGetKeyboardMapping(display, static_cast<::KeyCode>(code), 1, &per_code);
  const Keysym keysym = symbols && per_code > 0 ? symbols[0] : NoSymbol;
  if (symbols) XFree(symbols);
  return keysym;
}

// A spare keeps its place while bound; others are taken afresh.
void find_spares(DisplayState& s, const std::set<int>& in_modifier_map) {
  std::vector<int> spares;
  for (int code = s.max_code; code >= s.min_code; --code)
    if ((XkbKeyNumSyms(s.xkb, code) == 0 && !in_modifier_map.count(code)) ||
        s.bound_spares.count(code))
      spares.push_back(code);
  s.spare_codes = std::move(spares);
}

}  // namespace

void DisplayState::load_map() {
  XDisplayKeycodes(display, &min_code, &max_code);
  if (xkb) XkbFreeKeyboard(xkb, 0, True);
  xkb = XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd);
  if (!xkb) throw DisplayUnusable("the display " + name + " gives no keyboard map");
  found.clear();
  read_keys(*this);
  find_spares(*this, read_modifiers(*this));
  read_repeat(*this);
}

std::optional<unsigned> DisplayState::mask_of(ShiftState state) const {
  if ((state.alt && !alt_mask) || (state.num_lock && !num_mask)) return std::nullopt;
  return (state.shift ? ShiftMask : 0u) | (state.ctrl ? ControlMask : 0u) |
         (state.alt ? alt_mask : 0u) | (state.caps_lock ? LockMask : 0u) |
         (state.num_lock ? num_mask : 0u);
}

ShiftState DisplayState::shift_state(unsigned mask) const {
  return {(mask & ShiftMask) != 0, (mask & ControlMask) != 0, alt_mask && (mask & alt_mask),
          (mask & LockMask) != 0, num_mask && (mask & num_mask)};
}

KeyCode DisplayState::key_at(int code) const {
  return code <= max_code ? key_of[static_cast<std::size_t>(code)].value_or(0) : KeyCode{0};
}

int DisplayState::code_of(KeyCode key) const {
  for (int code = min_code; code <= max_code; ++code)
    if (key_of[static_cast<std::size_t>(code)] == key) return code;
  return 0;
}

bool DisplayState::is_spare(int code) const {
  return bound_spares.count(code) ||
         std::find(spare_codes.begin(), spare_codes.end(), code) != spare_codes.end();
}

// Where the character is in the live map, with the locks as they are: the key code and
// whether Shift is to be held. A spare code is never where a character is: what it holds is
// ours for the moment, and gone once restored.
std::optional<std::pair<int, bool>> DisplayState::find_character(Keysym keysym) {
  const unsigned locks = core_state & (LockMask | num_mask);
  const auto cached = found.find({keysym, locks});
  if (cached != found.end()) return cached->second;
  const std::optional<Keysym> twin = keysym_twin(keysym);
  for (const bool shift : {false, true})
    for (int code = min_code; code <= max_code; ++code) {
      if (is_spare(code)) continue;
      unsigned consumed = 0;
      KeySym produced = NoSymbol;
      if (!XkbTranslateKeyCode(xkb, static_cast<::KeyCode>(code), locks | (shift ? ShiftMask : 0u),
                               &consumed, &produced))
        continue;
      if (produced == keysym || (twin && produced == *twin)) {
        found[{keysym, locks}] = {code, shift};
        return std::pair(code, shift);
      }
    }
  return std::nullopt;
}

// A spare key code bound to the keysym (on both levels, so that no lock changes it), seen by
// the server before any key is sent. The one bound longest ago is taken when all are in use. A
// spare that another client has bound meanwhile is its own from then on.
int DisplayState::bind_spare(Keysym keysym) {
  spares_bound_at = Clock::now();
  for (const auto& [code, bound] : bound_spares)
    if (bound == keysym) return code;
  int code = 0;
  for (std::size_t i = 0; i < spare_codes.size() && !code;) {
    const int spare = spare_codes[i];
    if (bound_spares.count(spare)) {
      ++i;
    } else if (keysym_on_server(display, spare) != NoSymbol) {
      spare_codes.erase(spare_codes.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      code = spare;
    }
  }
  if (spare_codes.empty()) return 0;
  if (!code) {
    code = spare_codes.front();
    std::rotate(spare_codes.begin(), spare_codes.begin() + 1, spare_codes.end());
    // Clients look a key code up when they read its key, in the map as it is then: the key
    // typed last on this code is given time to be read before the code changes.
    XSync(display, False);
    std::this_thread::sleep_for(kRebindPause);
  }
  KeySym symbols[2] = {keysym, keysym};
  XChangeKeyboardMapping(display, code, 2, symbols, 1);
  XSync(display, False);
  bound_spares[code] = keysym;
  spares_bound_at = Clock::now();
  return code;
}

// The server is held while each code is looked at and given back, so that no other client's
// binding comes between.
void DisplayState::restore_spares() {
  if (bound_spares.empty()) return;
  XGrabServer(display);
  for (const auto& [code, bound] : bound_spares) {
    if (keysym_on_server(display, code) != bound) {
      std::erase(spare_codes, code);  // another client's now
      continue;
    }
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(display, code, 1, &none, 1);
  }
  XUngrabServer(display);
  bound_spares.clear();
}

bool DisplayState::spares_as_bound(int first, int count) {
  for (int code = first; code < first + count; ++code) {
    const auto bound = bound_spares.find(code);
    if (keysym_on_server(display, code) != (bound != bound_spares.end() ? bound->second : NoSymbol))
      return false;
  }
  return true;
}

ShiftState Display::locks() const {
  const ShiftState state = state_->shift_state(state_->core_state);
  return {false, false, false, state.caps_lock, state.num_lock};
}

std::optional<Clock::time_point> DisplayState::spares_due() const {
  if (bound_spares.empty()) return std::nullopt;
  return spares_bound_at + kSpareHold;
}

}  // namespace farlim::x11
