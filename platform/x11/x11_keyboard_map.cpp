// The live keyboard map: what each X key code gives through it (the PC key at its place, the
// character at each level, the key word of a press), the modifiers' masks, the keys that hold
// them, the presses the engine may grab, and the spare key codes bound for characters that the
// map lacks.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <thread>

#include "platform/keymap/keymap.h"
#include "platform/pc/cp437.h"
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

// The key's own group that a group in force comes to: wrapped, clamped or redirected into the
// key's groups as the map says; -1 for a key without symbols.
int key_group(XkbDescPtr xkb, int code, unsigned group) {
  const int count = XkbKeyNumGroups(xkb, code);
  if (count == 0) return -1;
  if (group < static_cast<unsigned>(count)) return static_cast<int>(group);
  const unsigned char info = XkbKeyGroupInfo(xkb, code);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
      return count - 1;
    case XkbRedirectIntoRange: {
      const int to = XkbOutOfRangeGroupNumber(info);
      return to < count ? to : 0;
    }
    default:
      return static_cast<int>(group % static_cast<unsigned>(count));
  }
}

}  // namespace

Keysym level1(XkbDescPtr xkb, int code, unsigned group) {
  const int in_key = key_group(xkb, code, group);
  if (in_key < 0 || XkbKeyGroupWidth(xkb, code, in_key) == 0) return NoSymbol;
  return XkbKeySymEntry(xkb, code, 0, in_key);
}

namespace {

// The keysym that a press of the code gives in `state`, at the level its modifiers choose, with
// Caps Lock's capital where the key's type leaves Caps Lock alone (as Xlib's lookup and
// xkbcommon give it).
Keysym keysym_at(XkbDescPtr xkb, int code, unsigned state) {
  unsigned consumed = 0;
  KeySym keysym = NoSymbol;
  if (!XkbTranslateKeyCode(xkb, static_cast<::KeyCode>(code), state, &consumed, &keysym))
    return NoSymbol;
  if ((state & LockMask) && !(consumed & LockMask)) {
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(keysym, &lower, &upper);
    keysym = upper;
  }
  return keysym;
}

bool is_function(Keysym keysym) {
  return keymap::is_function_keysym(static_cast<std::uint32_t>(keysym));
}

std::optional<char32_t> character_of(Keysym keysym) {
  return keymap::character_of_keysym(static_cast<std::uint32_t>(keysym));
}

// The groups of the map, and the left Shift, Ctrl and Alt and the level-3 key (AltGr) that the
// typing holds.
void read_typing_keys(DisplayState& s) {
  s.groups = 1;
  s.shift_code = s.ctrl_code = s.alt_code = s.level3_code = 0;
  for (int code = s.min_code; code <= s.max_code; ++code) {
    s.groups = std::max(s.groups, static_cast<int>(XkbKeyNumGroups(s.xkb, code)));
    const Keysym keysym = level1(s.xkb, code);
    if (keysym == XK_Shift_L && !s.shift_code) s.shift_code = code;
    if (keysym == XK_Control_L && !s.ctrl_code) s.ctrl_code = code;
    if (keysym == XK_Alt_L && !s.alt_code) s.alt_code = code;
    if (keysym == XK_ISO_Level3_Shift && !s.level3_code) s.level3_code = code;
  }
  s.groups = std::min(s.groups, static_cast<int>(kMostGroups));
}

// The masks of Alt, the level-3 modifier, Num Lock and Scroll Lock and the keys that hold a
// modifier; returns every key code that the modifier map names.
std::set<int> read_modifiers(DisplayState& s) {
  s.alt_mask = s.level3_mask = s.num_mask = s.scroll_mask = 0;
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
      if (modifier >= Mod1MapIndex && !s.level3_mask && keysym == XK_ISO_Level3_Shift)
        s.level3_mask = mask;
      if (keysym == XK_Num_Lock && modifier >= Mod1MapIndex) s.num_mask = mask;
      if (keysym == XK_Scroll_Lock && modifier >= Mod1MapIndex) s.scroll_mask = mask;
      if (!is_lock_keysym(keysym)) s.modifier_codes[code] |= mask;
    }
  XFreeModifiermap(modifiers);
  // A key that gives level 3 holds its modifier whether the modifier map names it or not (the
  // right Alt of most layouts does not: its action sets the modifier of the one that does).
  if (s.level3_mask)
    for (int code = s.min_code; code <= s.max_code; ++code)
      if (level1(s.xkb, code) == XK_ISO_Level3_Shift) s.modifier_codes[code] |= s.level3_mask;
  if (!s.level3_mask) s.level3_code = 0;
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

// The two levels a spare code is bound to for a keysym: a Latin-1 letter's small and capital,
// so that the server gives the code a letter key's type and Caps Lock acts on it as on the map's
// letter keys (a client makes a capital of a Latin-1 letter bound alone, Caps Lock on, and the
// server takes no other pair for a letter key); anything else on both levels.
std::pair<Keysym, Keysym> spare_levels(Keysym keysym) {
  KeySym small = NoSymbol, capital = NoSymbol, small_again = NoSymbol, capital_again = NoSymbol;
  XConvertCase(keysym, &small, &capital);
  XConvertCase(capital, &small_again, &capital_again);
  if (small != capital && small <= 0xFF && capital <= 0xFF && small_again == small)
    return {small, capital};
  return {keysym, keysym};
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

// Every press the engine may grab (grab_choices): each key code with symbols, spares aside, under
// each combination of the modifiers the map has, with the word it gives in each group.
void read_grab_choices(DisplayState& s) {
  std::vector<unsigned> modifiers;
  unsigned named = 0;
  for (const unsigned mask : {static_cast<unsigned>(ShiftMask), static_cast<unsigned>(ControlMask),
                              s.alt_mask, s.level3_mask, static_cast<unsigned>(LockMask),
                              s.num_mask})
    if (mask && !(named & mask)) {
      modifiers.push_back(mask);
      named |= mask;
    }
  s.grab_choices.clear();
  for (int code = s.min_code; code <= s.max_code; ++code) {
    if (XkbKeyNumGroups(s.xkb, code) == 0 || s.bound_spares.count(code)) continue;
    for (unsigned combination = 0; combination < (1u << modifiers.size()); ++combination) {
      GrabChoice choice{code, 0, {}};
      for (std::size_t i = 0; i < modifiers.size(); ++i)
        if ((combination >> i) & 1) choice.modifiers |= modifiers[i];
      bool gives = false;
      for (int group = 0; group < s.groups; ++group) {
        const std::optional<KeyWord> word =
            s.press_at(code, XkbBuildCoreState(choice.modifiers, group)).word;
        choice.words[static_cast<std::size_t>(group)] = word;
        gives = gives || word.has_value();
      }
      if (gives) s.grab_choices.push_back(choice);
    }
  }
}

}  // namespace

void DisplayState::load_map() {
  XDisplayKeycodes(display, &min_code, &max_code);
  if (xkb) XkbFreeKeyboard(xkb, 0, True);
  xkb = XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd);
  if (!xkb) throw DisplayUnusable("the display " + name + " gives no keyboard map");
  found.clear();
  read_typing_keys(*this);
  find_spares(*this, read_modifiers(*this));
  read_repeat(*this);
  read_grab_choices(*this);
}

ShiftState DisplayState::shift_state(unsigned mask) const {
  return {(mask & ShiftMask) != 0, (mask & ControlMask) != 0, alt_mask && (mask & alt_mask),
          (mask & LockMask) != 0, num_mask && (mask & num_mask)};
}

KeyCode DisplayState::place_key(int code, unsigned in_group) const {
  if (code < min_code || code > max_code) return 0;
  const Keysym first = level1(xkb, code, in_group);
  if (is_function(first)) return key_of_keysym(first).value_or(0);
  return code >= 8 && static_cast<std::size_t>(code - 8) < kKeyCodeCount
             ? static_cast<KeyCode>(code - 8)
             : KeyCode{0};
}

LayoutPress DisplayState::layout_press(int code, unsigned state) const {
  LayoutPress press;
  const unsigned in_group = XkbGroupForCoreState(state);
  press.key = place_key(code, in_group);
  press.state = shift_state(state);
  if (code < min_code || code > max_code) return press;
  const Keysym keysym = keysym_at(xkb, code, state);
  press.is_function_key = is_function(keysym);
  if (const std::optional<char32_t> character = character_of(keysym))
    press.character = unicode_to_cp437(*character);
  const Keysym first = level1(xkb, code, in_group);
  if (first >= XK_a && first <= XK_z) press.letter = static_cast<char>(first);
  return press;
}

Press DisplayState::press_at(int code, unsigned state) const {
  const LayoutPress press = layout_press(code, state);
  return {press.key, layout_key_word(press)};
}

unsigned DisplayState::state_now() const { return XkbBuildCoreState(core_state, group); }

// Ctrl or Alt with a letter: the key whose level 1 is that letter, as a press of it reads.
// Any other stroke: the key at the PC key's place.
int DisplayState::code_for(const KeyStroke& stroke) const {
  if (stroke.ctrl || stroke.alt)
    if (const std::optional<char> letter = layout_keyboard_detail::us_letter_of(stroke.key))
      for (int code = min_code; code <= max_code; ++code)
        if (!is_spare(code) && level1(xkb, code, group) == static_cast<Keysym>(*letter))
          return code;
  for (int code = min_code; code <= max_code; ++code)
    if (!is_spare(code) && XkbKeyNumGroups(xkb, code) > 0 && place_key(code, group) == stroke.key)
      return code;
  return 0;
}

bool DisplayState::is_spare(int code) const {
  return bound_spares.count(code) ||
         std::find(spare_codes.begin(), spare_codes.end(), code) != spare_codes.end();
}

// Where the character is in the live map, in the group in force with the locks as they are
// (never switched): the key code and its levels, no level before Shift before AltGr before
// both, on the main keys before the national keys before the keypad (which sends sequences of
// its own to a terminal in application keypad mode) before keys the PC lacks. A spare code is
// never where a character is: what it holds is ours for the moment, and gone once restored.
std::optional<CharacterPlace> DisplayState::find_character(char32_t character) {
  const unsigned state = XkbBuildCoreState(core_state & (LockMask | num_mask), group);
  const auto cached = found.find({character, state});
  if (cached != found.end()) return cached->second;
  struct Level {
    bool shift, level3;
  };
  constexpr Level kLevels[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  constexpr int kTierOfOtherKeys = 3;  // after the keypad's
  std::optional<CharacterPlace> place;
  int best = 0;
  for (int code = min_code; code <= max_code; ++code) {
    if (is_spare(code)) continue;
    const int tier = typing_key_tier(place_key(code, group)).value_or(kTierOfOtherKeys);
    for (int level = 0; level < static_cast<int>(std::size(kLevels)); ++level) {
      const Level& at = kLevels[level];
      const int rank = tier * static_cast<int>(std::size(kLevels)) + level;
      if ((place && rank >= best) || (at.level3 && !level3_code)) continue;
      const unsigned mods = state | (at.shift ? ShiftMask : 0u) | (at.level3 ? level3_mask : 0u);
      if (character_of(keysym_at(xkb, code, mods)) != character) continue;
      place = CharacterPlace{code, at.shift, at.level3};
      best = rank;
    }
  }
  found[{character, state}] = place;
  return place;
}

// A letter's small one at level 1, its capital at level 2: typed with Shift where either Caps
// Lock or the capital asks for level 2, not both.
Step DisplayState::spare_step(char32_t character) const {
  const Keysym keysym = keysym_of_character(character);
  const auto [small, capital] = spare_levels(keysym);
  const bool caps_lock = (core_state & LockMask) != 0;
  const bool shift = small != capital && (keysym == capital) != caps_lock;
  return {0, shift, false, false, false, keysym};
}

// A spare key code bound to the keysym (spare_levels()), seen by the server before any key is
// sent. The one bound longest ago is taken when all are in use. A spare that another client has
// bound meanwhile is its own from then on.
int DisplayState::bind_spare(Keysym keysym, bool& paused) {
  spares_bound_at = Clock::now();
  const auto [small, capital] = spare_levels(keysym);
  for (const auto& [code, bound] : bound_spares)
    if (bound == small) return code;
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
    paused = true;
  }
  KeySym symbols[2] = {small, capital};
  XChangeKeyboardMapping(display, code, 2, symbols, 1);
  XSync(display, False);
  bound_spares[code] = small;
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
