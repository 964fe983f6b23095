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
      if (!is_lock_keysym(keysym)) s.modifier_codes.insert(code);
    }
  XFreeModifiermap(modifiers);
  return in_modifier_map;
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
// whether Shift is to be held.
std::optional<std::pair<int, bool>> DisplayState::find_character(Keysym keysym) {
  const unsigned locks = core_state & (LockMask | num_mask);
  const auto cached = found.find({keysym, locks});
  if (cached != found.end()) return cached->second;
  const std::optional<Keysym> twin = keysym_twin(keysym);
  for (const bool shift : {false, true})
    for (int code = min_code; code <= max_code; ++code) {
      if (bound_spares.count(code)) continue;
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
// the server before any key is sent. The one bound longest ago is taken when all are in use.
int DisplayState::bind_spare(Keysym keysym) {
  spares_bound_at = std::chrono::steady_clock::now();
  for (const auto& [code, bound] : bound_spares)
    if (bound == keysym) return code;
  if (spare_codes.empty()) return 0;
  int code = 0;
  for (const int spare : spare_codes)
    if (!bound_spares.count(spare)) {
      code = spare;
      break;
    }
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
  spares_bound_at = std::chrono::steady_clock::now();
  return code;
}

void DisplayState::restore_spares() {
  for (const auto& [code, bound] : bound_spares) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(display, code, 1, &none, 1);
  }
  bound_spares.clear();
}

ShiftState Display::locks() const {
  const ShiftState state = state_->shift_state(state_->core_state);
  return {false, false, false, state.caps_lock, state.num_lock};
}

std::optional<std::chrono::milliseconds> Display::spares_due() const {
  const DisplayState& s = *state_;
  if (s.bound_spares.empty()) return std::nullopt;
  const auto left = s.spares_bound_at + kSpareHold - std::chrono::steady_clock::now();
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(left));
}

void Display::restore_spares() {
  state_->restore_spares();
  XFlush(state_->display);
}

}  // namespace farlim::x11
