// An X display as the engine serves it: one connection that grabs the keys the engine takes,
// hears every other key the user types without taking it (for recording), and types with the
// XTest extension. Keys are the PC's (by their level-1 keysyms), never X key codes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/host_error.h"
#include "platform/pc/pc_keyboard.h"

namespace farlim::x11 {

// The display cannot be served: none can be opened, it lacks an extension, or another engine
// serves it already.
class DisplayUnusable : public HostError {
 public:
  using HostError::HostError;
};

// A key in one shift state.
struct Press {
  KeyCode key = 0;
  ShiftState state;
  friend bool operator==(const Press&, const Press&) = default;
};

struct DisplayEvent {
  enum class Kind : std::uint8_t {
    // A press that a grab took; the keyboard waits until pass(), take() or await_keys().
    grabbed,
    // A press while the keys are awaited (await_keys()); the keyboard waits until
    // await_next() or end_await().
    awaited,
    // A press that went to an application without passing here.
    seen,
    // The keyboard map changed: the keys' codes may have moved.
    keys_changed,
  };
  Kind kind = Kind::seen;
  Press press;  // key 0: a key that is no key of the PC
  bool repeat = false;
};

// One typed key: a character, found in the live keyboard map, or a stroke of PC keys.
struct TypedKey {
  char32_t character = 0;  // not 0: this glyph
  KeyStroke stroke;
};

// What a display keeps between calls: its parts share it, and only they see inside.
struct DisplayState;

class Display {
 public:
  // Opens the display `name` (empty: $DISPLAY) and claims it for this engine. Throws
  // DisplayUnusable. Losing the connection later ends the process with status 1.
  explicit Display(const std::string& name);
  ~Display();  // every grab and every key held by the typing released
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  const std::string& name() const;
  int connection_fd() const;

  // The press as the user's keyboard names it: "Ctrl+Alt+F1", with the locks it needs.
  std::string describe(const Press& press) const;
  // Grabs exactly these presses on the root window, each with Scroll Lock on and off, and
  // nothing else. Returns the presses that another client holds, each once for the run.
  std::vector<Press> grab_exactly(std::span<const Press> presses);

  // The next thing the display reported that is for the engine, from what has arrived; none
  // when nothing waits. Never blocks.
  std::optional<DisplayEvent> next_event();
  // Answers to a grabbed press: it goes on to the application as it came, or it ends here.
  void pass();
  void take();
  // Answers to a grabbed press: it ends here, and the presses after it come as awaited ones
  // (the whole keyboard is grabbed) until end_await().
  void await_keys();
  void await_next();
  void end_await();

  // Types the keys, `delay` apart: the modifiers the user holds are released first and pressed
  // again after when the user still holds them, and the grabs of the keys typed are lifted
  // meanwhile so that they are not taken again.
  void type(std::span<const TypedKey> keys, std::chrono::milliseconds delay);
  void bell(int count);
  // Caps Lock and Num Lock as they are now.
  ShiftState locks() const;
  // Characters that the map lacks are typed through spare key codes, which stay bound for a
  // while after: how long until they are to be restored (none while none is bound), and the
  // restoring.
  std::optional<std::chrono::milliseconds> spares_due() const;
  void restore_spares();
  // A grabbed press heard but not yet handed over: how long to wait for it before asking for it
  // (none while nothing is missing), and the asking.
  std::optional<std::chrono::milliseconds> press_overdue() const;
  void ask_for_press();
  // Sends what is buffered; call before sleeping on the connection.
  void flush();

 private:
  std::unique_ptr<DisplayState> state_;
};

}  // namespace farlim::x11
