#include "platform/x11/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "platform/x11/x11_keysyms.h"

namespace farlim::x11 {
namespace {

// The selection that one engine per display owns, as a window manager owns WM_Sn; its owner
// window shows what the engine grabs (key code and modifiers, in pairs) for xprop and tests.
constexpr const char* kEngineSelection = "FARLIM_ENGINE";
constexpr const char* kGrabsProperty = "FARLIM_ENGINE_GRABS";

// Errors of the requests whose failure is expected (a grab that another client holds), by the
// request's serial. Xlib's error handler is one for the process, and so is this list.
struct RequestError {
  unsigned long serial;
  unsigned char code;
};
std::vector<RequestError> g_errors;
std::string g_display_name;

int keep_error(::Display*, XErrorEvent* error) {
  g_errors.push_back({error->serial, error->error_code});
  return 0;
}

// Xlib ends the process after this returns; the grabs went with the connection.
int display_lost(::Display*) {
  std::fprintf(stderr, "farlim: lost the connection to the display %s\n", g_display_name.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

using Grab = std::pair<int, unsigned>;

// How long spare key codes stay bound after the typing that bound them: a client reads the map
// when it comes to the key, so a code restored at once would often type nothing. And the pause
// before a spare still in use is bound anew, when a definition needs more of them than there are.
constexpr std::chrono::milliseconds kSpareHold{1000};
constexpr std::chrono::milliseconds kRebindPause{50};
// How long a grabbed press heard as a raw event may go without its core event before the server
// is asked for it: the two come together, except when the server holds the keyboard frozen
// with the press unreported, which it does now and then when a grabbed key follows a typed
// definition closely.
constexpr std::chrono::milliseconds kReportWait{20};  // an X key code and the exact modifiers

bool is_lock_keysym(Keysym keysym) {
  return keysym == XK_Caps_Lock || keysym == XK_Shift_Lock || keysym == XK_Num_Lock ||
         keysym == XK_Scroll_Lock;
}

}  // namespace

struct Display::State {
  ::Display* display = nullptr;
  std::string name;
  Window root = 0;
  Window owner = 0;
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
  bool frozen = false;    // a grabbed press waits for pass() or take()
  // Raw presses of grabbed keys whose core press has not come yet.
  int unreported_presses = 0;
  bool awaiting = false;  // the whole keyboard is grabbed, each press waits for await_next()

  ~State() {
    if (xkb) XkbFreeKeyboard(xkb, 0, True);
  }

  void load_map();
  void handle(XEvent& event);
  void read_events();
  std::optional<unsigned> mask_of(ShiftState state) const;
  ShiftState shift_state(unsigned mask) const;
  bool user_holds(int code) const;
  void fake(int code, bool press);
  std::optional<std::pair<int, bool>> find_character(Keysym keysym);
  int bind_spare(Keysym keysym);
  void restore_spares();
  void regrab(int code);
};

void Display::State::load_map() {
  XDisplayKeycodes(display, &min_code, &max_code);
  if (xkb) XkbFreeKeyboard(xkb, 0, True);
  xkb = XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd);
  if (!xkb) throw DisplayUnusable("the display " + name + " gives no keyboard map");
  key_of.assign(static_cast<std::size_t>(max_code) + 1, std::nullopt);
  found.clear();
  const auto level1 = [&](int code) -> Keysym {
    if (XkbKeyNumGroups(xkb, code) == 0 || XkbKeyGroupWidth(xkb, code, 0) == 0) return NoSymbol;
    return XkbKeySymEntry(xkb, code, 0, 0);
  };
  shift_code = ctrl_code = alt_code = 0;
  for (int code = min_code; code <= max_code; ++code) {
    const Keysym keysym = level1(code);
    key_of[static_cast<std::size_t>(code)] = key_of_keysym(keysym);
    if (keysym == XK_Shift_L && !shift_code) shift_code = code;
    if (keysym == XK_Control_L && !ctrl_code) ctrl_code = code;
    if (keysym == XK_Alt_L && !alt_code) alt_code = code;
  }
  alt_mask = num_mask = scroll_mask = 0;
  modifier_codes.clear();
  std::set<int> in_modifier_map;
  XModifierKeymap* modifiers = XGetModifierMapping(display);
  for (int modifier = 0; modifier < 8; ++modifier)
    for (int i = 0; i < modifiers->max_keypermod; ++i) {
      const int code = modifiers->modifiermap[modifier * modifiers->max_keypermod + i];
      if (code == 0) continue;
      in_modifier_map.insert(code);
      const Keysym keysym = level1(code);
      const unsigned mask = 1u << modifier;
      if (modifier >= Mod1MapIndex && !alt_mask &&
          (keysym == XK_Alt_L || keysym == XK_Alt_R || keysym == XK_Meta_L))
        alt_mask = mask;
      if (keysym == XK_Num_Lock && modifier >= Mod1MapIndex) num_mask = mask;
      if (keysym == XK_Scroll_Lock && modifier >= Mod1MapIndex) scroll_mask = mask;
      if (!is_lock_keysym(keysym)) modifier_codes.insert(code);
    }
  XFreeModifiermap(modifiers);
  // A spare keeps its place while bound; others are taken afresh.
  std::vector<int> spares;
  for (int code = max_code; code >= min_code; --code)
    if ((XkbKeyNumSyms(xkb, code) == 0 && !in_modifier_map.count(code)) ||
        bound_spares.count(code))
      spares.push_back(code);
  spare_codes = std::move(spares);
}

std::optional<unsigned> Display::State::mask_of(ShiftState state) const {
  if ((state.alt && !alt_mask) || (state.num_lock && !num_mask)) return std::nullopt;
  return (state.shift ? ShiftMask : 0u) | (state.ctrl ? ControlMask : 0u) |
         (state.alt ? alt_mask : 0u) | (state.caps_lock ? LockMask : 0u) |
         (state.num_lock ? num_mask : 0u);
}

ShiftState Display::State::shift_state(unsigned mask) const {
  return {(mask & ShiftMask) != 0, (mask & ControlMask) != 0, alt_mask && (mask & alt_mask),
          (mask & LockMask) != 0, num_mask && (mask & num_mask)};
}

bool Display::State::user_holds(int code) const {
  return std::any_of(held.begin(), held.end(),
                     [code](const auto& device) { return device.second.count(code) != 0; });
}

void Display::State::fake(int code, bool press) {
  XTestFakeKeyEvent(display, static_cast<unsigned>(code), press ? True : False, CurrentTime);
  typed_events.emplace_back(code, press);
  if (press)
    typed_down.insert(code);
  else
    typed_down.erase(code);
}

void Display::State::handle(XEvent& event) {
  if (event.type == GenericEvent && event.xcookie.extension == xi_opcode) {
    if (!XGetEventData(display, &event.xcookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
    const int code = raw->detail;
    const bool press = event.xcookie.evtype == XI_RawKeyPress;
    const bool from_xtest = xtest_keyboard < 0 || raw->sourceid == xtest_keyboard;
    const bool repeat = (raw->flags & XIKeyRepeat) != 0;
    const int device = raw->sourceid;
    XFreeEventData(display, &event.xcookie);
    if (from_xtest && !typed_events.empty() && typed_events.front() == std::pair(code, press)) {
      typed_events.pop_front();  // our own typing
      return;
    }
    if (press) {
      held[device].insert(code);
    } else {
      held[device].erase(code);
      if (from_xtest) typed_down.erase(code);  // the user's XTest let go of what we held too
    }
    // Presses that a grab takes come as core events; the rest reached an application.
    if (!press || awaiting) return;
    if (grabs.count({code, grab_state & 0xFF})) {
      ++unreported_presses;
      return;
    }
    if (code > max_code) return;
    DisplayEvent seen;
    seen.kind = DisplayEvent::Kind::seen;
    seen.press = {key_of[static_cast<std::size_t>(code)].value_or(0), shift_state(core_state)};
    seen.repeat = repeat;
    pending.push_back(seen);
    return;
  }
  if (event.type == xkb_event_base) {
    const auto& xkb_event = reinterpret_cast<const XkbEvent&>(event);
    if (xkb_event.any.xkb_type == XkbStateNotify) {
      core_state = xkb_event.state.compat_state;
      grab_state = xkb_event.state.compat_grab_mods;
      return;
    }
    if (xkb_event.any.xkb_type == XkbMapNotify) {
      const int first = xkb_event.map.first_key_sym;
      const int count = xkb_event.map.num_key_syms;
      bool ours = count > 0;
      for (int code = first; code < first + count; ++code)
        if (!bound_spares.count(code) &&
            std::find(spare_codes.begin(), spare_codes.end(), code) == spare_codes.end())
          ours = false;
      if (ours && !(xkb_event.map.changed & XkbModifierMapMask)) return;
    }
    if (xkb_event.any.xkb_type == XkbMapNotify || xkb_event.any.xkb_type == XkbNewKeyboardNotify) {
      load_map();
      if (pending.empty() || pending.back().kind != DisplayEvent::Kind::keys_changed)
        pending.push_back({DisplayEvent::Kind::keys_changed, {}, false});
    }
    return;
  }
  if (event.type == KeyPress) {
    const int code = static_cast<int>(event.xkey.keycode);
    if (unreported_presses > 0) --unreported_presses;
    DisplayEvent press;
    press.kind = awaiting ? DisplayEvent::Kind::awaited : DisplayEvent::Kind::grabbed;
    press.press = {code <= max_code ? key_of[static_cast<std::size_t>(code)].value_or(0) : KeyCode{0},
                   shift_state(event.xkey.state)};
    pending.push_back(press);
    return;
  }
  if (event.type == KeyRelease) {
    // While the keys are awaited, a release says nothing: the next event, please.
    if (awaiting) XAllowEvents(display, SyncKeyboard, CurrentTime);
    return;
  }
  if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
}

void Display::State::read_events() {
  while (XPending(display)) {
    XEvent event;
    XNextEvent(display, &event);
    handle(event);
  }
}

// Where the character is in the live map, with the locks as they are: the key code and
// whether Shift is to be held.
std::optional<std::pair<int, bool>> Display::State::find_character(Keysym keysym) {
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
int Display::State::bind_spare(Keysym keysym) {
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

void Display::State::restore_spares() {
  for (const auto& [code, bound] : bound_spares) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(display, code, 1, &none, 1);
  }
  bound_spares.clear();
}

void Display::State::regrab(int code) {
  for (const Grab& grab : grabs)
    if (grab.first == code)
      XGrabKey(display, code, grab.second, root, False, GrabModeAsync, GrabModeSync);
}

Display::Display(const std::string& name) : state_(std::make_unique<State>()) {
  State& s = *state_;
  const char* display_variable = std::getenv("DISPLAY");
  s.name = !name.empty() ? name : display_variable ? display_variable : "";
  if (s.name.empty()) throw DisplayUnusable("no display: DISPLAY is not set");
  s.display = XOpenDisplay(s.name.c_str());
  if (!s.display) throw DisplayUnusable("cannot open the display " + s.name);
  g_display_name = s.name;
  XSetErrorHandler(keep_error);
  XSetIOErrorHandler(display_lost);
  const auto fail = [&](const std::string& why) {
    XCloseDisplay(s.display);
    s.display = nullptr;
    throw DisplayUnusable("the display " + s.name + " " + why);
  };
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(s.display, &event_base, &error_base, &major, &minor))
    fail("has no XTest extension, which farlim x11 types with");
  int xkb_opcode = 0;
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  if (!XkbQueryExtension(s.display, &xkb_opcode, &s.xkb_event_base, &error_base, &major, &minor))
    fail("has no XKEYBOARD extension, which farlim x11 reads the keyboard map with");
  if (!XQueryExtension(s.display, "XInputExtension", &s.xi_opcode, &event_base, &error_base))
    fail("has no XInput extension, whose raw key events farlim x11 records with");
  major = 2;
  minor = 2;
  if (XIQueryVersion(s.display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1))
    fail("has no XInput 2.1, whose raw key events farlim x11 records with");
  s.root = DefaultRootWindow(s.display);

  // One engine per display: the selection's owner is the one. The server is held meanwhile, so
  // that two starting at once cannot both find it free.
  const Atom selection = XInternAtom(s.display, kEngineSelection, False);
  s.owner = XCreateSimpleWindow(s.display, s.root, 0, 0, 1, 1, 0, 0, 0);
  XGrabServer(s.display);
  const Window other = XGetSelectionOwner(s.display, selection);
  if (other == None) XSetSelectionOwner(s.display, selection, s.owner, CurrentTime);
  XUngrabServer(s.display);
  XSync(s.display, False);
  if (other != None || XGetSelectionOwner(s.display, selection) != s.owner)
    fail("is served by another farlim x11 already");

  int devices = 0;
  XIDeviceInfo* info = XIQueryDevice(s.display, XIAllDevices, &devices);
  for (int i = 0; i < devices; ++i)
    if (info[i].use == XISlaveKeyboard && std::string(info[i].name).find("XTEST") != std::string::npos)
      s.xtest_keyboard = info[i].deviceid;
  XIFreeDeviceInfo(info);

  // Every key the user types, as raw events on the root window, whoever takes it: once, from
  // the master keyboard, with the device it came from.
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask_bits, XI_RawKeyPress);
  XISetMask(mask_bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
  XISelectEvents(s.display, s.root, &mask, 1);
  // The modifiers as they change, and the keyboard map.
  XkbSelectEvents(s.display, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                  XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
  XkbSelectEventDetails(s.display, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                        XkbModifierStateMask | XkbModifierBaseMask | XkbModifierLatchMask |
                            XkbModifierLockMask | XkbCompatStateMask | XkbGrabModsMask |
                            XkbCompatGrabModsMask);
  // A held key repeats as presses alone.
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(s.display, True, &detectable);
  XkbStateRec keyboard{};
  XkbGetState(s.display, XkbUseCoreKbd, &keyboard);
  s.core_state = keyboard.compat_state;
  s.grab_state = keyboard.compat_grab_mods;
  s.load_map();
  XSync(s.display, False);
}

Display::~Display() {
  State& s = *state_;
  if (!s.display) return;
  XUngrabKey(s.display, AnyKey, AnyModifier, s.root);
  XUngrabKeyboard(s.display, CurrentTime);
  if (s.frozen) XAllowEvents(s.display, AsyncKeyboard, CurrentTime);
  for (const int code : std::set<int>(s.typed_down)) s.fake(code, false);
  s.restore_spares();
  XSync(s.display, False);
  XCloseDisplay(s.display);
}

const std::string& Display::name() const { return state_->name; }
int Display::connection_fd() const { return ConnectionNumber(state_->display); }

std::string Display::describe(const Press& press) const {
  std::string text;
  if (press.state.shift) text += "Shift+";
  if (press.state.ctrl) text += "Ctrl+";
  if (press.state.alt) text += "Alt+";
  const std::optional<Keysym> keysym = keysym_of_key(press.key);
  const char* name = keysym ? XKeysymToString(*keysym) : nullptr;
  text += name ? name : "key " + std::to_string(press.key);
  if (press.state.caps_lock) text += " with Caps Lock";
  if (press.state.num_lock) text += press.state.caps_lock ? " and Num Lock" : " with Num Lock";
  return text;
}

std::vector<Press> Display::grab_exactly(std::span<const Press> presses) {
  State& s = *state_;
  std::set<Grab> wanted;
  std::map<Grab, Press> press_of;
  for (const Press& press : presses) {
    const std::optional<unsigned> mask = s.mask_of(press.state);
    if (!mask) continue;
    for (int code = s.min_code; code <= s.max_code; ++code) {
      if (s.key_of[static_cast<std::size_t>(code)] != press.key) continue;
      for (const unsigned scroll : {0u, s.scroll_mask}) {
        wanted.insert({code, *mask | scroll});
        press_of[{code, *mask | scroll}] = press;
        if (!s.scroll_mask) break;
      }
    }
  }
  for (const Grab& grab : s.grabs)
    if (!wanted.count(grab)) XUngrabKey(s.display, grab.first, grab.second, s.root);
  std::map<unsigned long, Grab> serials;
  g_errors.clear();
  for (const Grab& grab : wanted)
    if (!s.grabs.count(grab)) {
      serials[NextRequest(s.display)] = grab;
      XGrabKey(s.display, grab.first, grab.second, s.root, False, GrabModeAsync, GrabModeSync);
    }
  XSync(s.display, False);
  std::vector<Press> refused;
  for (const RequestError& error : g_errors) {
    const auto grab = serials.find(error.serial);
    if (grab == serials.end() || error.code != BadAccess) continue;
    wanted.erase(grab->second);
    // Told once for the key and its shift keys, whatever the locks.
    Press press = press_of[grab->second];
    press.state.caps_lock = press.state.num_lock = false;
    if (s.refused.insert({grab->second.first, *s.mask_of(press.state)}).second &&
        std::find(refused.begin(), refused.end(), press) == refused.end())
      refused.push_back(press);
  }
  g_errors.clear();
  s.grabs = std::move(wanted);
  std::vector<long> shown;
  for (const Grab& grab : s.grabs) {
    shown.push_back(grab.first);
    shown.push_back(static_cast<long>(grab.second));
  }
  XChangeProperty(s.display, s.owner, XInternAtom(s.display, kGrabsProperty, False), XA_CARDINAL,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(shown.data()),
                  static_cast<int>(shown.size()));
  return refused;
}

std::optional<DisplayEvent> Display::next_event() {
  State& s = *state_;
  if (s.pending.empty()) s.read_events();
  if (s.pending.empty()) return std::nullopt;
  DisplayEvent event = s.pending.front();
  s.pending.pop_front();
  if (event.kind == DisplayEvent::Kind::grabbed) s.frozen = true;
  return event;
}

void Display::pass() {
  State& s = *state_;
  // The press is handed on as though no grab of ours were there.
  if (s.frozen) XAllowEvents(s.display, ReplayKeyboard, CurrentTime);
  s.frozen = false;
}

void Display::take() {
  State& s = *state_;
  // The grab that the press began ends here, which lets the keyboard go on: what came after
  // the press meanwhile goes where it would have gone, and so will our own typing.
  s.frozen = false;
  XUngrabKeyboard(s.display, CurrentTime);
}

void Display::await_keys() {
  State& s = *state_;
  // The grab that the press began becomes one of the whole keyboard, before the keyboard
  // moves on: no key typed after the record key slips past to an application.
  const int grabbed =
      XGrabKeyboard(s.display, s.root, False, GrabModeAsync, GrabModeSync, CurrentTime);
  s.frozen = false;
  s.awaiting = grabbed == GrabSuccess;
  if (!s.awaiting)
    std::fprintf(stderr, "farlim: the keyboard could not be grabbed for the key to define (%s)\n",
                 grabbed == AlreadyGrabbed ? "another client holds it" : grabbed == GrabFrozen ? "frozen by another client" : "refused");
  XAllowEvents(s.display, s.awaiting ? SyncKeyboard : AsyncKeyboard, CurrentTime);
  if (!s.awaiting) XUngrabKeyboard(s.display, CurrentTime);
}

void Display::await_next() { XAllowEvents(state_->display, SyncKeyboard, CurrentTime); }

void Display::end_await() {
  State& s = *state_;
  s.awaiting = false;
  XUngrabKeyboard(s.display, CurrentTime);
}

void Display::type(std::span<const TypedKey> keys, std::chrono::milliseconds delay) {
  State& s = *state_;
  struct Step {
    int code;
    bool shift, ctrl, alt;
  };
  std::vector<Step> steps;
  for (const TypedKey& key : keys) {
    if (key.character) {
      const Keysym keysym = keysym_of_character(key.character);
      if (const auto place = s.find_character(keysym)) {
        steps.push_back({place->first, place->second, false, false});
      } else if (const int spare = s.bind_spare(keysym)) {
        steps.push_back({spare, false, false, false});
      }
      continue;
    }
    int code = 0;
    for (int candidate = s.min_code; candidate <= s.max_code && !code; ++candidate)
      if (s.key_of[static_cast<std::size_t>(candidate)] == key.stroke.key) code = candidate;
    if (!code || (key.stroke.shift && !s.shift_code) || (key.stroke.ctrl && !s.ctrl_code) ||
        (key.stroke.alt && !s.alt_code))
      continue;
    steps.push_back({code, key.stroke.shift, key.stroke.ctrl, key.stroke.alt});
  }
  if (steps.empty()) return;

  // The grabs of the keys typed are lifted, so that the definition is not looked up again.
  std::set<int> ungrabbed;
  for (const Step& step : steps)
    for (const Grab& grab : s.grabs)
      if (grab.first == step.code && ungrabbed.insert(step.code).second)
        XUngrabKey(s.display, step.code, AnyModifier, s.root);

  // The modifiers held now, as the server has them.
  char keymap[32];
  XQueryKeymap(s.display, keymap);
  const auto down = [&](int code) { return (keymap[code / 8] >> (code % 8)) & 1; };
  std::vector<int> released;
  for (const int code : s.modifier_codes)
    if (down(code)) {
      s.fake(code, false);
      released.push_back(code);
    }
  // A key that is down already (the defined key itself, held) would type a repeat, or
  // nothing: it is let go first, for good.
  std::set<int> let_go;
  for (const Step& step : steps)
    if (down(step.code) && !s.modifier_codes.count(step.code) && let_go.insert(step.code).second)
      s.fake(step.code, false);

  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (i > 0 && delay.count() > 0) {
      XFlush(s.display);
      std::this_thread::sleep_for(delay);
    }
    if (step.shift) s.fake(s.shift_code, true);
    if (step.ctrl) s.fake(s.ctrl_code, true);
    if (step.alt) s.fake(s.alt_code, true);
    s.fake(step.code, true);
    s.fake(step.code, false);
    if (step.alt) s.fake(s.alt_code, false);
    if (step.ctrl) s.fake(s.ctrl_code, false);
    if (step.shift) s.fake(s.shift_code, false);
  }
  for (const int code : ungrabbed) s.regrab(code);
  XSync(s.display, False);

  // The events that came meanwhile tell which of the modifiers the user still holds.
  s.read_events();
  XQueryKeymap(s.display, keymap);
  for (const int code : released)
    if (s.user_holds(code) && !down(code)) s.fake(code, true);
  XSync(s.display, False);
  s.read_events();
  s.typed_events.clear();  // what the server did not report (a press of a key held already)
}

void Display::bell(int count) {
  for (int i = 0; i < count; ++i) XBell(state_->display, 0);
  if (count > 0) XFlush(state_->display);
}

ShiftState Display::locks() const {
  const ShiftState state = state_->shift_state(state_->core_state);
  return {false, false, false, state.caps_lock, state.num_lock};
}

std::optional<std::chrono::milliseconds> Display::spares_due() const {
  const State& s = *state_;
  if (s.bound_spares.empty()) return std::nullopt;
  const auto left = s.spares_bound_at + kSpareHold - std::chrono::steady_clock::now();
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(left));
}

void Display::restore_spares() {
  state_->restore_spares();
  XFlush(state_->display);
}

std::optional<std::chrono::milliseconds> Display::press_overdue() const {
  if (state_->unreported_presses == 0) return std::nullopt;
  return kReportWait;
}

void Display::ask_for_press() {
  State& s = *state_;
  s.unreported_presses = 0;
  if (!s.awaiting) XAllowEvents(s.display, SyncKeyboard, CurrentTime);
  XFlush(s.display);
}

void Display::flush() { XFlush(state_->display); }

}  // namespace farlim::x11
