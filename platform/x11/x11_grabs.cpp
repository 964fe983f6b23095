// The grabs of the keys the engine takes: on the root window, each press with Scroll Lock on
// and off, those that another client holds reported once, and all of them shown on the owner
// window.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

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

// The grabs that make these presses: each key code with its exact modifiers, Scroll Lock on
// and off.
std::set<Grab> grabs_of(const DisplayState& s, std::span<const GrabChoice> choices) {
  std::set<Grab> grabs;
  for (const GrabChoice& choice : choices)
    for (const unsigned scroll : {0u, s.scroll_mask}) {
      grabs.insert({choice.code, choice.modifiers | scroll});
      if (!s.scroll_mask) break;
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

// The refused grabs leave what is held; returns their presses as the user's keyboard names
// them, each key with its Shift, Ctrl and Alt told once, whatever the locks and AltGr, and never
// again in the run: the first refused (in order, the fewest modifiers) names it.
std::vector<std::string> take_out_refused(DisplayState& s, std::vector<Grab> refused_grabs) {
  std::sort(refused_grabs.begin(), refused_grabs.end());
  const unsigned shift_keys = ShiftMask | ControlMask | s.alt_mask;
  std::vector<std::string> refused;
  for (const Grab& grab : refused_grabs) {
    if (!s.grabs.erase(grab)) continue;
    if (s.refused.insert({grab.first, grab.second & shift_keys}).second)
      refused.push_back(s.describe(grab));
  }
  return refused;
}

}  // namespace

// The grabs held now: those lifted for a typing are not.
void DisplayState::show_grabs() {
  std::vector<long> shown;
  for (const Grab& grab : grabs) {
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
                                     [&](const Grab& grab) { return grab.first == step.code; });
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
  for (const Grab& grab : grabs)
    if (lifted.count(grab.first)) again.push_back(grab);
  lifted.clear();
  for (std::string& press : take_out_refused(*this, ask_for(*this, again)))
    pending.push_back({DisplayEvent::Kind::grab_refused, {}, false, std::move(press)});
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

// The modifiers by the names of the PC's keys (AltGr for the level-3 modifier), the key by its
// level-1 keysym in the first group; the locks are left out, as a refusal is told whatever they
// are.
std::string DisplayState::describe(const Grab& grab) const {
  const auto [code, modifiers] = grab;
  const auto has = [modifiers](unsigned mask) { return mask && (modifiers & mask) == mask; };
  std::string text;
  if (has(ShiftMask)) text += "Shift+";
  if (has(ControlMask)) text += "Ctrl+";
  if (has(alt_mask)) text += "Alt+";
  if (has(level3_mask)) text += "AltGr+";
  const Keysym keysym = level1(xkb, code);
  const char* name = keysym != NoSymbol ? XKeysymToString(keysym) : nullptr;
  text += name ? name : "key code " + std::to_string(code);
  return text;
}

const std::vector<GrabChoice>& Display::grab_choices() const { return state_->grab_choices; }

std::vector<std::string> Display::grab_exactly(std::span<const GrabChoice> choices) {
  DisplayState& s = *state_;
  const std::set<Grab> wanted = grabs_of(s, choices);
  // The grabs no longer wanted are let go, but for those lifted now; the new ones asked for,
  // but for those of a key lifted now, which are laid with the others of their key.
  for (const Grab& grab : s.grabs)
    if (!wanted.count(grab) && !s.lifted.count(grab.first))
      XUngrabKey(s.display, grab.first, grab.second, s.root);
  std::vector<Grab> asked;
  for (const Grab& grab : wanted)
    if (!s.grabs.count(grab) && !s.lifted.count(grab.first)) asked.push_back(grab);
  s.grabs = wanted;
  std::vector<std::string> refused = take_out_refused(s, ask_for(s, asked));
  s.show_grabs();
  return refused;
}

}  // namespace farlim::x11
