// Typing through XTest: definitions queued whole and typed by the main loop as their keys fall
// due, each character found in the live map at its key's level (or on a spare key code), the
// modifiers the user holds let go first and pressed again once the queue has drained while still
// held, and the grabs of the keys typed lifted meanwhile so that our own keys are not taken
// again. A held key whose press was typed repeats here, as the server would have repeated it.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>

#include "platform/x11/x11_display_state.h"

namespace farlim::x11 {
namespace {

// The most keys typed in one turn of the main loop when they go without a pause, so that the
// events that come meanwhile (a defined key pressed during the typing) are answered soon.
constexpr std::size_t kKeysPerTurn = 64;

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
      if (const std::optional<CharacterPlace> place = s.find_character(key.character)) {
        steps.push_back({place->code, place->shift, place->level3, false, false, NoSymbol});
      } else if (!s.spare_codes.empty()) {
        steps.push_back(s.spare_step(key.character));
      }
      continue;
    }
    const int code = s.code_for(key.stroke);
    if (!code || (key.stroke.shift && !s.shift_code) || (key.stroke.ctrl && !s.ctrl_code) ||
        (key.stroke.alt && !s.alt_code))
      continue;
    steps.push_back({code, key.stroke.shift, false, key.stroke.ctrl, key.stroke.alt, NoSymbol});
  }
  return steps;
}

// A definition's typing begins: its keys found in the map, the grabs of those keys lifted, the
// modifiers held now let go (to be pressed again after the queue has drained). A key to type
// that is down already (the defined key itself, held) would type a repeat, or nothing: it is
// let go first, for good.
void begin(DisplayState& s, QueuedTyping& typing) {
  typing.begun = true;
  typing.steps = steps_of(s, typing.keys);
  if (typing.steps.empty()) return;
  s.lift_grabs(typing.steps);
  const ServerKeys keys(s.display);
  for (const auto& [code, mask] : s.modifier_codes)
    if (keys.down(code)) {
      s.fake(code, false);
      s.released_for_typing.insert(code);
    }
  std::set<int> let_go;
  for (const Step& step : typing.steps)
    if (keys.down(step.code) && !s.modifier_codes.count(step.code) &&
        let_go.insert(step.code).second)
      s.fake(step.code, false);
}

// Types the step; returns whether it paused to take a spare code back from an earlier key.
bool type_step(DisplayState& s, const Step& step) {
  bool paused = false;
  const int code = step.spare != NoSymbol ? s.bind_spare(step.spare, paused) : step.code;
  if (!code) return paused;
  if (step.shift) s.fake(s.shift_code, true);
  if (step.level3) s.fake(s.level3_code, true);
  if (step.ctrl) s.fake(s.ctrl_code, true);
  if (step.alt) s.fake(s.alt_code, true);
  s.fake(code, true);
  s.fake(code, false);
  if (step.alt) s.fake(s.alt_code, false);
  if (step.ctrl) s.fake(s.ctrl_code, false);
  if (step.level3) s.fake(s.level3_code, false);
  if (step.shift) s.fake(s.shift_code, false);
  return paused;
}

// The queue has drained. Once a round trip has brought the raw events of every key typed, they
// tell which of the modifiers released the user still holds: those are pressed again. What the
// server did not report (a press of a key held already) is forgotten. The grabs lifted are laid
// again once the keyboard waits on nothing of ours.
void drained(DisplayState& s) {
  XSync(s.display, False);
  s.read_events();
  s.typed_events.clear();
  const ServerKeys keys(s.display);
  for (const int code : s.released_for_typing)
    if (s.user_holds(code) && !keys.down(code)) s.fake(code, true);
  s.released_for_typing.clear();
  if (!s.bound_spares.empty()) s.spares_bound_at = Clock::now();
  s.lay_lifted_when_settled();
}

}  // namespace

bool DisplayState::user_holds(int code) const {
  return std::any_of(held.begin(), held.end(),
                     [code](const auto& device) { return device.second.count(code) != 0; });
}

unsigned DisplayState::user_modifiers() const {
  unsigned mask = core_state & (LockMask | num_mask);
  for (const auto& [code, modifier] : modifier_codes)
    if (user_holds(code)) mask |= modifier;
  return mask;
}

void DisplayState::fake(int code, bool press) {
  XTestFakeKeyEvent(display, static_cast<unsigned>(code), press ? True : False, CurrentTime);
  typed_events.emplace_back(code, press);
  if (press)
    typed_down.insert(code);
  else
    typed_down.erase(code);
}

// Keys without a pause go in batches; with one, a key at a time as each falls due. A batch ends
// at a spare code taken back after its pause, so that events are answered between such pauses.
// Nothing is typed while the whole keyboard is grabbed for the key to define: it would come
// back to us.
void DisplayState::type_due() {
  if (typing.empty() || awaiting) return;
  const Clock::time_point now = Clock::now();
  const bool apart = key_delay.count() > 0;
  std::size_t typed_now = 0;
  while (!typing.empty() && typed_now < kKeysPerTurn && !(apart && now < next_key_at)) {
    QueuedTyping& front = typing.front();
    if (!front.begun) begin(*this, front);
    bool paused = false;
    if (front.typed < front.steps.size()) {
      paused = type_step(*this, front.steps[front.typed++]);
      ++typed_now;
      next_key_at = now + key_delay;
    }
    if (front.typed == front.steps.size()) typing.pop_front();
    if ((apart && typed_now > 0) || paused) break;
  }
  if (typing.empty()) drained(*this);
}

void Display::type(std::span<const TypedKey> keys) {
  DisplayState& s = *state_;
  if (keys.empty()) return;
  s.typing.push_back({std::vector<TypedKey>(keys.begin(), keys.end()), {}, false, 0});
  // While the user holds the key, the server would repeat it; its repeat stops at our first
  // typed key, so the engine repeats it instead.
  if (s.taken && s.repeats && s.repeating_code[static_cast<std::size_t>(s.taken->code)] &&
      !s.modifier_codes.count(s.taken->code) && s.user_holds(s.taken->code))
    s.repeat = s.taken;
  s.taken.reset();
}

// A held key's repeat is due once the typing has drained: its definition follows whole.
void DisplayState::repeat_due(Clock::time_point now) {
  if (!repeat || !typing.empty() || keyboard_held() || now < repeat->at) return;
  const int code = repeat->code;
  repeat.reset();
  if (!user_holds(code)) return;
  taken = Repeat{code, now + repeat_interval};
  DisplayEvent repeated;
  repeated.kind = DisplayEvent::Kind::repeated;
  repeated.press = press_at(code, XkbBuildCoreState(user_modifiers(), group));
  repeated.repeat = true;
  pending.push_back(repeated);
}

std::optional<Clock::time_point> DisplayState::typing_due() const {
  std::optional<Clock::time_point> due;
  if (!typing.empty() && !awaiting) due = key_delay.count() > 0 ? next_key_at : Clock::now();
  if (repeat && typing.empty()) due = repeat->at;
  return due;
}

}  // namespace farlim::x11
