// An X display for the farlim x11 tests: a server of the test's own (Xvfb, on a display number
// it picks itself), an xterm whose `cat` writes every byte typed to it into a file, the user's
// keys typed by xdotool on connections of their own or pressed on the server's own keyboard, and
// a connection that looks on (which keys someone grabbed, how often the bell rang, what the
// keyboard map and the XTest device hold).
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/program_runner.h"

namespace farlim::testing {

inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string directories = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= directories.size();) {
    const std::size_t end = std::min(directories.find(':', start), directories.size());
    if (::access((directories.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

// Xvfb on a free display, which it chooses and names through -displayfd.
class XServer {
 public:
  explicit XServer(const std::vector<std::string>& options = {}) {
    if (!on_path("Xvfb")) {
      why_not_ = "Xvfb is not installed (scripts/setup.sh installs it)";
      return;
    }
    int number_pipe[2];
    if (::pipe2(number_pipe, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> strings = {"Xvfb", "-displayfd", std::to_string(number_pipe[1]),
                                        "-nolisten", "tcp", "-noreset", "-screen", "0",
                                        "1024x768x24"};
    strings.insert(strings.end(), options.begin(), options.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::fcntl(number_pipe[1], F_SETFD, 0);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (std::string& s : strings) argv.push_back(s.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(number_pipe[1]);
    std::string number;
    pollfd readable{number_pipe[0], POLLIN, 0};
    char c;
    while (::poll(&readable, 1, 30000) == 1 && ::read(number_pipe[0], &c, 1) == 1 && c != '\n')
      number += c;
    ::close(number_pipe[0]);
    if (number.empty()) {
      why_not_ = "Xvfb did not start";
      return;
    }
    name_ = ":" + number;
  }
  ~XServer() { stop(); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool started() const { return !name_.empty(); }
  const std::string& why_not() const { return why_not_; }
  const std::string& name() const { return name_; }

  // The display goes away, as when the server ends.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string why_not_;
};

// A connection to the display that looks on.
class XProbe {
 public:
  explicit XProbe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) return;
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    XkbQueryExtension(display_, &opcode, &event, &error, &major, &minor);
    xkb_event_ = event;
    XkbSelectEvents(display_, XkbUseCoreKbd, XkbBellNotifyMask | XkbMapNotifyMask,
                    XkbBellNotifyMask | XkbMapNotifyMask);
    XSync(display_, False);
  }
  ~XProbe() {
    if (display_) XCloseDisplay(display_);
  }
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;

  bool connected() const { return display_ != nullptr; }

  // Whether some client grabs the key of `keysym` with exactly `modifiers` on the root window:
  // our own grab of it is refused then.
  bool grabbed(KeySym keysym, unsigned modifiers = 0) {
    const int code = XKeysymToKeycode(display_, keysym);
    refused_ = false;
    XErrorHandler previous = XSetErrorHandler(&XProbe::note_refusal);
    XGrabKey(display_, code, modifiers, DefaultRootWindow(display_), False, GrabModeAsync,
             GrabModeAsync);
    XSync(display_, False);
    const bool refused = refused_;
    if (!refused) XUngrabKey(display_, code, modifiers, DefaultRootWindow(display_));
    XSync(display_, False);
    XSetErrorHandler(previous);
    return refused;
  }
  // What the farlim x11 serving the display says it grabs now: whether the key of `keysym`
  // with exactly `modifiers` is among them. Looking costs it nothing, unlike a grab.
  bool engine_grabs(KeySym keysym, unsigned modifiers = 0) {
    return engine_grabs_code(XKeysymToKeycode(display_, keysym), modifiers);
  }
  // The same for a key code: where the map has moved since this connection read it, a keysym
  // may name another key.
  bool engine_grabs_code(int code, unsigned modifiers = 0) {
    const Window owner = XGetSelectionOwner(display_, XInternAtom(display_, "FARLIM_ENGINE", False));
    if (owner == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display_, owner, XInternAtom(display_, "FARLIM_ENGINE_GRABS", False), 0,
                           1 << 16, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success && data && format == 32) {
      const auto* pairs = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i + 1 < count; i += 2)
        found = found || (pairs[i] == code && static_cast<unsigned>(pairs[i + 1]) == modifiers);
    }
    if (data) XFree(data);
    return found;
  }
  // Holds a grab of the key, as another program that takes it would.
  void hold(KeySym keysym, unsigned modifiers = 0) {
    XGrabKey(display_, XKeysymToKeycode(display_, keysym), modifiers, DefaultRootWindow(display_),
             False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
  }

  // Whether the XTest keyboard, which farlim x11 types on, holds the key down: a key it holds
  // there is lost when typed again (the server takes no second press of a key held).
  bool xtest_holds(KeySym keysym) { return device_holds(xtest_keyboard(), keysym); }
  // The key code whose map holds `keysym` now, read afresh from the server; 0 for none.
  int code_holding(KeySym keysym) {
    int first = 0, last = 0, per_code = 0;
    XDisplayKeycodes(display_, &first, &last);
    KeySym* symbols = XGetKeyboardMapping(display_, static_cast<::KeyCode>(first),
                                          last - first + 1, &per_code);
    int found = 0;
    for (int code = first; code <= last && !found; ++code)
      for (int level = 0; level < per_code; ++level)
        if (symbols[(code - first) * per_code + level] == keysym) found = code;
    XFree(symbols);
    return found;
  }
  // How many key codes hold no symbol now: the spare codes a typing may bind are among them.
  int codes_without_symbols() {
    int first = 0, last = 0, per_code = 0;
    XDisplayKeycodes(display_, &first, &last);
    KeySym* symbols = XGetKeyboardMapping(display_, static_cast<::KeyCode>(first),
                                          last - first + 1, &per_code);
    int count = 0;
    for (int code = first; code <= last; ++code) {
      bool any = false;
      for (int level = 0; level < per_code; ++level)
        any = any || symbols[(code - first) * per_code + level] != NoSymbol;
      if (!any) ++count;
    }
    XFree(symbols);
    return count;
  }
  // The key code's first symbol now, read afresh.
  KeySym symbol_at(int code) {
    int per_code = 0;
    KeySym* symbols = XGetKeyboardMapping(display_, static_cast<::KeyCode>(code), 1, &per_code);
    const KeySym keysym = per_code > 0 ? symbols[0] : NoSymbol;
    XFree(symbols);
    return keysym;
  }
  // Binds the key code to `keysym`, as another program that sets up keys would.
  void bind(int code, KeySym keysym) {
    KeySym symbols[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_, code, 2, symbols, 1);
    XSync(display_, False);
  }
  // The key of `keysym` becomes a key of the modifier (Mod3MapIndex ...), as xmodmap's add does.
  void add_modifier(KeySym keysym, int modifier) {
    XModifierKeymap* map = XGetModifierMapping(display_);
    map = XInsertModifiermapEntry(map, static_cast<::KeyCode>(XKeysymToKeycode(display_, keysym)),
                                  modifier);
    while (XSetModifierMapping(display_, map) == MappingBusy) XSync(display_, False);
    XFreeModifiermap(map);
    XSync(display_, False);
  }
  // Locks the modifiers of `mask` on (or off), as their lock keys do.
  void lock_modifiers(unsigned mask, bool on) {
    XkbLockModifiers(display_, XkbUseCoreKbd, mask, on ? mask : 0);
    XSync(display_, False);
  }
  // Locks the keyboard's group (layout) to this one, 0 for the first, as a group switch does.
  void lock_group(int group) {
    XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(group));
    XSync(display_, False);
  }
  // Whether another client holds the whole keyboard (as the engine does while it waits for the
  // key to define): a grab of it is refused then.
  bool keyboard_grabbed() {
    const int got = XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync,
                                  GrabModeAsync, CurrentTime);
    if (got == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
    return got == AlreadyGrabbed;
  }
  // The master keyboard's modifiers now.
  unsigned modifiers() {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    return state.mods;
  }

  // The bells rung since the last call.
  int bells() {
    read_events();
    return std::exchange(bells_, 0);
  }
  // The changes of the keyboard map since the last call (a spare key code bound, or given back).
  int map_changes() {
    read_events();
    return std::exchange(map_changes_, 0);
  }

 private:
  int xtest_keyboard() {
    int count = 0;
    int found = -1;
    XIDeviceInfo* info = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; i < count; ++i)
      if (info[i].use == XISlaveKeyboard && std::string(info[i].name).find("XTEST") != std::string::npos)
        found = info[i].deviceid;
    XIFreeDeviceInfo(info);
    return found;
  }
  bool device_holds(int device_id, KeySym keysym) {
    XDevice* device = XOpenDevice(display_, static_cast<XID>(device_id));
    if (!device) return false;
    const int code = XKeysymToKeycode(display_, keysym);
    bool down = false;
    if (XDeviceState* state = XQueryDeviceState(display_, device)) {
      const XInputClass* input = state->data;
      for (int i = 0; i < state->num_classes; ++i) {
        if (input->c_class == KeyClass) {
          const auto* keys = reinterpret_cast<const XKeyState*>(input);
          down = (keys->keys[code / 8] >> (code % 8)) & 1;
        }
        input = reinterpret_cast<const XInputClass*>(reinterpret_cast<const char*>(input) +
                                                     input->length);
      }
      XFreeDeviceState(state);
    }
    XCloseDevice(display_, device);
    return down;
  }

  void read_events() {
    XSync(display_, False);
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != xkb_event_) continue;
      const int kind = reinterpret_cast<XkbEvent&>(event).any.xkb_type;
      if (kind == XkbBellNotify) ++bells_;
      if (kind == XkbMapNotify) ++map_changes_;
    }
  }

  static int note_refusal(Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess) refused_ = true;
    return 0;
  }
  static inline bool refused_ = false;
  Display* display_;
  int xkb_event_ = 0;
  int bells_ = 0;
  int map_changes_ = 0;
};

// The keyboard of the server itself, a device of its own beside the XTest device that farlim x11
// (and xdotool) types on, as a user's physical keyboard is: its repeat goes on while the engine
// types, and its releases come from another device than the engine's presses.
class UserKeyboard {
 public:
  explicit UserKeyboard(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) return;
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; i < count && !device_; ++i)
      if (info[i].use == XISlaveKeyboard && std::string(info[i].name).find("XTEST") == std::string::npos)
        device_ = XOpenDevice(display_, static_cast<XID>(info[i].deviceid));
    XIFreeDeviceInfo(info);
  }
  ~UserKeyboard() {
    if (device_) XCloseDevice(display_, device_);
    if (display_) XCloseDisplay(display_);
  }
  UserKeyboard(const UserKeyboard&) = delete;
  UserKeyboard& operator=(const UserKeyboard&) = delete;

  bool ready() const { return device_ != nullptr; }
  void press(KeySym keysym) { send(XKeysymToKeycode(display_, keysym), true); }
  void release(KeySym keysym) { send(XKeysymToKeycode(display_, keysym), false); }
  // The key of an X key code, whatever the map gives it.
  void press_code(int code) { send(code, true); }
  void release_code(int code) { send(code, false); }
  // Presses and lets go of each key in turn.
  void tap(std::initializer_list<KeySym> keysyms) {
    for (const KeySym keysym : keysyms) {
      press(keysym);
      release(keysym);
    }
  }

 private:
  void send(int code, bool down) {
    XTestFakeDeviceKeyEvent(display_, device_, static_cast<unsigned>(code), down, nullptr, 0,
                            CurrentTime);
    XSync(display_, False);
  }
  Display* display_;
  XDevice* device_ = nullptr;
};

// An xterm on the display in which `cat` writes every byte typed to it into `output`, raw
// (no line editing, no echo), focused.
class CatTerminal {
 public:
  CatTerminal(const std::string& display, const std::filesystem::path& output,
              const std::filesystem::path& scratch)
      : display_(display), output_(output) {
    const std::filesystem::path ready = output.string() + ".ready";
    const std::string script = "stty raw -echo && : > '" + ready.string() + "' && exec cat > '" +
                               output.string() + "'";
    xterm_ = std::make_unique<RunningProgram>(
        "/usr/bin/xterm", std::vector<std::string>{"-u8", "-e", "/bin/sh", "-c", script},
        std::vector<std::string>{"DISPLAY=" + display, "LC_ALL=C.UTF-8"}, scratch);
    ready_ = eventually([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(30));
    // Focused once its window is on the screen: focus given to a window not yet mapped is
    // refused, and the keys would go where the pointer is.
    std::string window;
    if (ready_)
      ready_ = eventually(
          [&] {
            window = xdotool({"search", "--onlyvisible", "--class", "xterm"}, scratch);
            window = window.substr(0, window.find('\n'));
            if (window.empty()) return false;
            xdotool({"windowfocus", "--sync", window}, scratch);
            const std::string focus = xdotool({"getwindowfocus"}, scratch);
            return focus.substr(0, focus.find('\n')) == window;
          },
          std::chrono::seconds(30));
  }

  bool ready() const { return ready_; }
  std::string output() const { return RunningProgram::read_file(output_); }

  // Runs xdotool on the display; returns what it printed.
  std::string xdotool(const std::vector<std::string>& arguments,
                      const std::filesystem::path& scratch) const {
    return run_program("/usr/bin/xdotool", arguments, {"DISPLAY=" + display_}, scratch).out;
  }

 private:
  std::string display_;
  std::filesystem::path output_;
  std::unique_ptr<RunningProgram> xterm_;
  bool ready_ = false;
};

}  // namespace farlim::testing
