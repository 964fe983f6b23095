// Typing through XTest: each character found in the live map (or on a spare key code), the
// modifiers the user holds let go first and pressed again after while still held, and the
// grabs of the keys typed lifted meanwhile so that our own keys are not taken again.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <thread>

#include "platform/x11/x11_display_state.h"

namespace farlim::x11 {
namespace {

// One key typed: its X key code, with the shift keys held around it.
struct Step {
  int code;
  bool shift, ctrl, alt;
};

// The keys down now, as the server has them.
struct ServerKeys {
  char bits[32];
  explicit ServerKeys(::Display* display) { XQueryKeymap(display, bits); }
  bool down(int code) const { return ((bits[code / 8] >> (code % 8)) & 1) != 0; }
};

// The steps that type the keys; a character that neither the map nor a spare code can give,
// and a key (or a shift key it needs) that the map lacks, are left out.
std::vector<Step> steps_of(DisplayState& s, std::span<const TypedKey> keys) {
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
    const int code = s.code_of(key.stroke.key);
    if (!code || (key.stroke.shift && !s.shift_code) || (key.stroke.ctrl && !s.ctrl_code) ||
        (key.stroke.alt && !s.alt_code))
      continue;
    steps.push_back({code, key.stroke.shift, key.stroke.ctrl, key.stroke.alt});
  }
  return steps;
}

// The grabs of the keys typed are lifted, so that the definition is not looked up again; the
// codes whose grabs are to be laid again.
std::set<int> lift_grabs(const DisplayState& s, const std::vector<Step>& steps) {
  std::set<int> ungrabbed;
  for (const Step& step : steps)
    for (const Grab& grab : s.grabs)
      if (grab.first == step.code && ungrabbed.insert(step.code).second)
        XUngrabKey(s.display, step.code, AnyModifier, s.root);
  return ungrabbed;
}

// Lets go of the modifiers held now, and returns them. A key to type that is down already (the
// defined key itself, held) would type a repeat, or nothing: it is let go first, for good.
std::vector<int> let_go_of_held(DisplayState& s, const std::vector<Step>& steps) {
  const ServerKeys keys(s.display);
  std::vector<int> released;
  for (const int code : s.modifier_codes)
    if (keys.down(code)) {
      s.fake(code, false);
      released.push_back(code);
    }
  std::set<int> let_go;
  for (const Step& step : steps)
    if (keys.down(step.code) && !s.modifier_codes.count(step.code) &&
        let_go.insert(step.code).second)
      s.fake(step.code, false);
  return released;
}

void type_step(DisplayState& s, const Step& step) {
  if (step.shift) s.fake(s.shift_code, true);
  if (step.ctrl) s.fake(s.ctrl_code, true);
  if (step.alt) s.fake(s.alt_code, true);
  s.fake(step.code, true);
  s.fake(step.code, false);
  if (step.alt) s.fake(s.alt_code, false);
  if (step.ctrl) s.fake(s.ctrl_code, false);
  if (step.shift) s.fake(s.shift_code, false);
}

// The events that came meanwhile tell which of the modifiers released the user still holds:
// those are pressed again.
void press_again_held(DisplayState& s, const std::vector<int>& released) {
  s.read_events();
  const ServerKeys keys(s.display);
  for (const int code : released)
    if (s.user_holds(code) && !keys.down(code)) s.fake(code, true);
  XSync(s.display, False);
  s.read_events();
  s.typed_events.clear();  // what the server did not report (a press of a key held already)
}

}  // namespace

bool DisplayState::user_holds(int code) const {
  return std::any_of(held.begin(), held.end(),
                     [code](const auto& device) { return device.second.count(code) != 0; });
}

void DisplayState::fake(int code, bool press) {
  XTestFakeKeyEvent(display, static_cast<unsigned>(code), press ? True : False, CurrentTime);
  typed_events.emplace_back(code, press);
  if (press)
    typed_down.insert(code);
  else
    typed_down.erase(code);
}

void Display::type(std::span<const TypedKey> keys, std::chrono::milliseconds delay) {
  DisplayState& s = *state_;
  const std::vector<Step> steps = steps_of(s, keys);
  if (steps.empty()) return;
  const std::set<int> ungrabbed = lift_grabs(s, steps);
  const std::vector<int> released = let_go_of_held(s, steps);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i > 0 && delay.count() > 0) {
      XFlush(s.display);
      std::this_thread::sleep_for(delay);
    }
    type_step(s, steps[i]);
  }
  for (const int code : ungrabbed) s.regrab(code);
  XSync(s.display, False);
  press_again_held(s, released);
}

}  // namespace farlim::x11
