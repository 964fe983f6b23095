#include "platform/x11/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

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
}

void read_modifiers(DisplayState& s) {
  XkbStateRec keyboard{};
  XkbGetState(s.display, XkbUseCoreKbd, &keyboard);
  s.core_state = keyboard.compat_state;
  s.grab_state = keyboard.compat_grab_mods;
}

}  // namespace

Display::Display(const std::string& name) : state_(std::make_unique<DisplayState>()) {
  DisplayState& s = *state_;
  open_display(s, name);
  require_extensions(s);
  s.root = DefaultRootWindow(s.display);
  claim_display(s);
  find_xtest_keyboard(s);
  select_events(s);
  read_modifiers(s);
  s.load_map();
  XSync(s.display, False);
}

Display::~Display() {
  DisplayState& s = *state_;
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

void Display::bell(int count) {
  for (int i = 0; i < count; ++i) XBell(state_->display, 0);
  if (count > 0) XFlush(state_->display);
}

void Display::flush() { XFlush(state_->display); }

}  // namespace farlim::x11
