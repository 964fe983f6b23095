#include "platform/x11/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/x11/x11_display_state.h"

namespace farlim::x11 {
namespace {

// The selection that one engine per display owns, as a window manager owns WM_Sn.
constexpr const char* kEngineSelection = "FARLIM_ENGINE";

std::string g_display_name;

// Xlib ends the process after this returns; the grabs went with the connection.
int display_lost(::Display*) {
  std::fprintf(stderr, "farlim: lost the connection to the display %s\n", g_display_name.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

[[noreturn]] void give_up(DisplayState& s, const std::string& why) {
  XCloseDisplay(s.display);
  s.display = nullptr;
  throw DisplayUnusable("the display " + s.name + " " + why);
}

void open_display(DisplayState& s, const std::string& name) {
  const char* display_variable = std::getenv("DISPLAY");
  s.name = !name.empty() ? name : display_variable ? display_variable : "";
  if (s.name.empty()) throw DisplayUnusable("no display: DISPLAY is not set");
  s.display = XOpenDisplay(s.name.c_str());
  if (!s.display) throw DisplayUnusable("cannot open the display " + s.name);
  g_display_name = s.name;
  XSetErrorHandler(keep_request_error);
  XSetIOErrorHandler(display_lost);
}

void require_extensions(DisplayState& s) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(s.display, &event_base, &error_base, &major, &minor))
    give_up(s, "has no XTest extension, which farlim x11 types with");
  int xkb_opcode = 0;
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  if (!XkbQueryExtension(s.display, &xkb_opcode, &s.xkb_event_base, &error_base, &major, &minor))
    give_up(s, "has no XKEYBOARD extension, which farlim x11 reads the keyboard map with");
  if (!XQueryExtension(s.display, "XInputExtension", &s.xi_opcode, &event_base, &error_base))
    give_up(s, "has no XInput extension, whose raw key events farlim x11 records with");
  major = 2;
  minor = 2;
  if (XIQueryVersion(s.display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1))
    give_up(s, "has no XInput 2.1, whose raw key events farlim x11 records with");
}

// One engine per display: the selection's owner is the one. The server is held meanwhile, so
// that two starting at once cannot both find it free.
void claim_display(DisplayState& s) {
  const Atom selection = XInternAtom(s.display, kEngineSelection, False);
  s.owner = XCreateSimpleWindow(s.display, s.root, 0, 0, 1, 1, 0, 0, 0);
  XGrabServer(s.display);
  const Window other = XGetSelectionOwner(s.display, selection);
  if (other == None) XSetSelectionOwner(s.display, selection, s.owner, CurrentTime);
  XUngrabServer(s.display);
  XSync(s.display, False);
  if (other != None || XGetSelectionOwner(s.display, selection) != s.owner)
    give_up(s, "is served by another farlim x11 already");
}

void find_xtest_keyboard(DisplayState& s) {
  int devices = 0;
  XIDeviceInfo* info = XIQueryDevice(s.display, XIAllDevices, &devices);
  for (int i = 0; i < devices; ++i)
    if (info[i].use == XISlaveKeyboard && std::string(info[i].name).find("XTEST") != std::string::npos)
      s.xtest_keyboard = info[i].deviceid;
  XIFreeDeviceInfo(info);
}

void select_events(DisplayState& s) {
  s.select_key_events(true);
  // The modifiers and the group as they change, and the keyboard map.
  XkbSelectEvents(s.display, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                  XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
  XkbSelectEventDetails(s.display, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                        XkbModifierStateMask | XkbModifierBaseMask | XkbModifierLatchMask |
                            XkbModifierLockMask | XkbCompatStateMask | XkbGrabModsMask |
                            XkbCompatGrabModsMask | XkbGroupStateMask);
  // A held key repeats as presses alone.
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(s.display, True, &detectable);
}

void read_modifiers(DisplayState& s) {
  XkbStateRec keyboard{};
  XkbGetState(s.display, XkbUseCoreKbd, &keyboard);
  s.core_state = keyboard.compat_state;
  s.grab_state = keyboard.compat_grab_mods;
  s.group = keyboard.group;
}

// The keys down as the engine begins to listen are the user's, on a device not known.
void read_keys_down(DisplayState& s) {
  char bits[32];
  XQueryKeymap(s.display, bits);
  s.held.clear();
  for (int code = 0; code < 256; ++code)
    if ((bits[code / 8] >> (code % 8)) & 1) s.held[kUnknownDevice].insert(code);
}

template <typename Time>
std::optional<Time> earliest(std::optional<Time> a, std::optional<Time> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

Display::Display(const std::string& name, std::chrono::milliseconds key_delay)
    : state_(std::make_unique<DisplayState>()) {
  DisplayState& s = *state_;
  s.key_delay = key_delay;
  open_display(s, name);
  require_extensions(s);
  s.root = DefaultRootWindow(s.display);
  claim_display(s);
  find_xtest_keyboard(s);
  select_events(s);
  read_modifiers(s);
  read_keys_down(s);
  s.load_map();
  XSync(s.display, False);
}

Display::~Display() {
  DisplayState& s = *state_;
  if (!s.display) return;
  let_go();
  XCloseDisplay(s.display);
}

void Display::let_go() {
  DisplayState& s = *state_;
  s.typing.clear();
  s.repeat.reset();
  s.taken.reset();
  s.select_key_events(false);
  XUngrabKey(s.display, AnyKey, AnyModifier, s.root);
  s.grabs.clear();
  s.lifted.clear();
  s.show_grabs();
  // The end of our grab of the keyboard, or of the one a press began, lets the keyboard go on.
  XUngrabKeyboard(s.display, CurrentTime);
  if (s.frozen) XAllowEvents(s.display, AsyncKeyboard, CurrentTime);
  s.frozen = s.awaiting = false;
  s.unreported_presses = 0;
  s.undecided.clear();
  for (const int code : std::set<int>(s.typed_down)) s.fake(code, false);
  s.released_for_typing.clear();
  s.restore_spares();
  XSync(s.display, False);
  // What came before is of a time the engine no longer answers for.
  while (XPending(s.display)) {
    XEvent event;
    XNextEvent(s.display, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
  s.pending.clear();
  s.typed_events.clear();
}

void Display::resume() {
  DisplayState& s = *state_;
  s.select_key_events(true);
  read_modifiers(s);
  read_keys_down(s);
  s.load_map();
  XSync(s.display, False);
}

std::optional<std::chrono::milliseconds> Display::next_due() const {
  const DisplayState& s = *state_;
  std::optional<Clock::time_point> due = earliest(s.typing_due(), s.press_overdue());
  if (s.typing.empty()) due = earliest(due, s.spares_due());
  if (!due) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
  return std::max(std::chrono::milliseconds(0), left);
}

void Display::run_due() {
  DisplayState& s = *state_;
  const Clock::time_point now = Clock::now();
  if (const auto overdue = s.press_overdue(); overdue && *overdue <= now) s.ask_for_press();
  s.type_due();
  s.repeat_due(now);
  if (const auto spares = s.spares_due(); spares && *spares <= now && s.typing.empty())
    s.restore_spares();
  XFlush(s.display);
}

const std::string& Display::name() const { return state_->name; }
int Display::connection_fd() const { return ConnectionNumber(state_->display); }

void Display::bell(int count) {
  for (int i = 0; i < count; ++i) XBell(state_->display, 0);
  if (count > 0) XFlush(state_->display);
}

void Display::flush() { XFlush(state_->display); }

}  // namespace farlim::x11
