// The grabs of the keys the engine takes: on the root window, each press with Scroll Lock on
// and off, those that another client holds reported once, and all of them shown on the owner
// window.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <map>

#include "platform/x11/x11_display_state.h"

namespace farlim::x11 {
namespace {

// The owner window shows what the engine grabs (key code and modifiers, in pairs) for xprop
// and tests.
constexpr const char* kGrabsProperty = "FARLIM_ENGINE_GRABS";

// Errors of the requests whose failure is expected (a grab that another client holds), by the
// request's serial. Xlib's error handler is one for the process, and so is this list.
struct RequestError {
  unsigned long serial;
  unsigned char code;
};
std::vector<RequestError> g_errors;

// The grabs that make these presses, each with the press it stands for: every key code of the
// key, with the exact modifiers, Scroll Lock on and off.
std::map<Grab, Press> grabs_of(const DisplayState& s, std::span<const Press> presses) {
  std::map<Grab, Press> grabs;
  for (const Press& press : presses) {
    const std::optional<unsigned> mask = s.mask_of(press.state);
    if (!mask) continue;
    for (int code = s.min_code; code <= s.max_code; ++code) {
      if (s.key_of[static_cast<std::size_t>(code)] != press.key) continue;
      for (const unsigned scroll : {0u, s.scroll_mask}) {
        grabs[{code, *mask | scroll}] = press;
        if (!s.scroll_mask) break;
      }
    }
  }
  return grabs;
}

// Lets go of the grabs no longer wanted and asks for the new ones: the serials of the asking.
std::map<unsigned long, Grab> change_grabs(const DisplayState& s,
                                           const std::map<Grab, Press>& wanted) {
  for (const Grab& grab : s.grabs)
    if (!wanted.count(grab)) XUngrabKey(s.display, grab.first, grab.second, s.root);
  std::map<unsigned long, Grab> serials;
  g_errors.clear();
  for (const auto& [grab, press] : wanted)
    if (!s.grabs.count(grab)) {
      serials[NextRequest(s.display)] = grab;
      XGrabKey(s.display, grab.first, grab.second, s.root, False, GrabModeAsync, GrabModeSync);
    }
  return serials;
}

// The grabs that another client holds leave `wanted`; returns their presses, each told once
// for the key and its shift keys, whatever the locks, and never again in the run.
std::vector<Press> take_out_refused(DisplayState& s, std::map<Grab, Press>& wanted,
                                    const std::map<unsigned long, Grab>& serials) {
  std::vector<Press> refused;
  for (const RequestError& error : g_errors) {
    const auto grab = serials.find(error.serial);
    if (grab == serials.end() || error.code != BadAccess) continue;
    const auto asked = wanted.find(grab->second);
    if (asked == wanted.end()) continue;
    Press press = asked->second;
    wanted.erase(asked);
    press.state.caps_lock = press.state.num_lock = false;
    if (s.refused.insert({grab->second.first, *s.mask_of(press.state)}).second &&
        std::find(refused.begin(), refused.end(), press) == refused.end())
      refused.push_back(press);
  }
  g_errors.clear();
  return refused;
}

void show_grabs(const DisplayState& s) {
  std::vector<long> shown;
  for (const Grab& grab : s.grabs) {
    shown.push_back(grab.first);
    shown.push_back(static_cast<long>(grab.second));
  }
  XChangeProperty(s.display, s.owner, XInternAtom(s.display, kGrabsProperty, False), XA_CARDINAL,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(shown.data()),
                  static_cast<int>(shown.size()));
}

}  // namespace

int keep_request_error(::Display*, XErrorEvent* error) {
  g_errors.push_back({error->serial, error->error_code});
  return 0;
}

void DisplayState::regrab(int code) {
  for (const Grab& grab : grabs)
    if (grab.first == code)
      XGrabKey(display, code, grab.second, root, False, GrabModeAsync, GrabModeSync);
}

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
  DisplayState& s = *state_;
  std::map<Grab, Press> wanted = grabs_of(s, presses);
  const std::map<unsigned long, Grab> serials = change_grabs(s, wanted);
  XSync(s.display, False);
  const std::vector<Press> refused = take_out_refused(s, wanted, serials);
  s.grabs.clear();
  for (const auto& [grab, press] : wanted) s.grabs.insert(grab);
  show_grabs(s);
  return refused;
}

}  // namespace farlim::x11
