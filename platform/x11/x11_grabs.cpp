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

// Asks for the grabs and returns those that the server refused because another client holds
// them, after a round trip.
std::vector<Grab> ask_for(const DisplayState& s, const std::vector<Grab>& grabs) {
  std::map<unsigned long, Grab> serials;
  g_errors.clear();
  for (const Grab& grab : grabs) {
    serials[NextRequest(s.display)] = grab;
    XGrabKey(s.display, grab.first, grab.second, s.root, False, GrabModeAsync, GrabModeSync);
  }
  XSync(s.display, False);
  std::vector<Grab> refused;
  for (const RequestError& error : g_errors) {
    const auto grab = serials.find(error.serial);
    if (grab != serials.end() && error.code == BadAccess) refused.push_back(grab->second);
  }
  g_errors.clear();
  return refused;
}

// The refused grabs leave what is held; returns their presses, each told once for the key and
// its shift keys, whatever the locks, and never again in the run.
std::vector<Press> take_out_refused(DisplayState& s, const std::vector<Grab>& refused_grabs) {
  std::vector<Press> refused;
  for (const Grab& grab : refused_grabs) {
    const auto held = s.grabs.find(grab);
    if (held == s.grabs.end()) continue;
    Press press = held->second;
    s.grabs.erase(held);
    press.state.caps_lock = press.state.num_lock = false;
    if (s.refused.insert({grab.first, *s.mask_of(press.state)}).second &&
        std::find(refused.begin(), refused.end(), press) == refused.end())
      refused.push_back(press);
  }
  return refused;
}

}  // namespace

// The grabs held now: those lifted for a typing are not.
void DisplayState::show_grabs() {
  std::vector<long> shown;
  for (const auto& [grab, press] : grabs) {
    if (lifted.count(grab.first)) continue;
    shown.push_back(grab.first);
    shown.push_back(static_cast<long>(grab.second));
  }
  XChangeProperty(display, owner, XInternAtom(display, kGrabsProperty, False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(shown.data()),
                  static_cast<int>(shown.size()));
}

void DisplayState::lift_grabs(const std::vector<Step>& steps) {
  bool changed = false;
  for (const Step& step : steps) {
    if (lifted.count(step.code)) continue;
    const bool grabbed = std::any_of(grabs.begin(), grabs.end(),
                                     [&](const auto& grab) { return grab.first.first == step.code; });
    if (!grabbed) continue;
    XUngrabKey(display, step.code, AnyModifier, root);
    lifted.insert(step.code);
    changed = true;
  }
  if (changed) show_grabs();
}

// The grabs lifted for a typing are laid again; one that another client took meanwhile is
// its, and told as a refusal is.
void DisplayState::lay_lifted() {
  std::vector<Grab> again;
  for (const auto& [grab, press] : grabs)
    if (lifted.count(grab.first)) again.push_back(grab);
  lifted.clear();
  for (const Press& press : take_out_refused(*this, ask_for(*this, again)))
    pending.push_back({DisplayEvent::Kind::grab_refused, press, false});
  show_grabs();
}

// Once the typing has drained and the keyboard waits on nothing of ours, the typed keys' events
// have gone through the grabs as they were while lifted.
void DisplayState::lay_lifted_when_settled() {
  if (!lifted.empty() && typing.empty() && !keyboard_held()) lay_lifted();
}

int keep_request_error(::Display*, XErrorEvent* error) {
  g_errors.push_back({error->serial, error->error_code});
  return 0;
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
  const std::map<Grab, Press> wanted = grabs_of(s, presses);
  // The grabs no longer wanted are let go, but for those lifted now; the new ones asked for,
  // but for those of a key lifted now, which are laid with the others of their key.
  for (const auto& [grab, press] : s.grabs)
    if (!wanted.count(grab) && !s.lifted.count(grab.first))
      XUngrabKey(s.display, grab.first, grab.second, s.root);
  std::vector<Grab> asked;
  for (const auto& [grab, press] : wanted)
    if (!s.grabs.count(grab) && !s.lifted.count(grab.first)) asked.push_back(grab);
  s.grabs = wanted;
  const std::vector<Press> refused = take_out_refused(s, ask_for(s, asked));
  s.show_grabs();
  return refused;
}

}  // namespace farlim::x11
