// An X display as the engine serves it: one connection that grabs the keys the engine takes,
// hears every other key the user types without taking it (for recording), and types with the
// XTest extension. Presses come as the PC keys at their places with the key words that the
// display's live keyboard map gives them (the user's layout), never as X key codes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/host_error.h"
#include "platform/pc/pc_keyboard.h"
#include "platform/platform.h"

namespace farlim::x11 {

// The display cannot be served: none can be opened, it lacks an extension, or another engine
// serves it already.
class DisplayUnusable : public HostError {
 public:
  using HostError::HostError;
};

// A press as the live keyboard map reads it: the PC key at its place (0 for a key of no PC key)
// and the key word it gives in the layout with the modifiers and group it came with (none for a
// key or combination that gives none).
struct Press {
  KeyCode key = 0;
  std::optional<KeyWord> word;
  friend bool operator==(const Press&, const Press&) = default;
};

// The most groups (layouts) a keyboard map has.
inline constexpr std::size_t kMostGroups = 4;

// A press the display could grab: an X key code with exact modifiers (Shift, Ctrl, Alt, the
// level-3 modifier, Caps Lock and Num Lock, each on or off), and the key word it gives in each
// group of the map. The codes are the display's own; the engine only chooses among them.
struct GrabChoice {
  int code = 0;
  unsigned modifiers = 0;
  std::array<std::optional<KeyWord>, kMostGroups> words{};  // none past the map's groups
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
    // A key whose press was typed as its definition is still held, and repeats now as the
    // server would repeat it (the server's own repeat stops at the first key typed): type()
    // its definition again, or nothing, which ends the repeat.
    repeated,
    // The keyboard map changed (another layout, a key moved): the words that presses give may
    // have changed, and grab_choices() with them.
    keys_changed,
    // A grab laid again after a typing was refused: another client holds the press now, and it
    // is left to it (told once for the run, as grab_exactly() tells).
    grab_refused,
  };
  Kind kind = Kind::seen;
  Press press;
  bool repeat = false;
  std::string refused;  // grab_refused: the press, as the user's keyboard names it
};

// One typed key: a character, found in the live keyboard map (at its key's level, Shift, AltGr
// or both), or a stroke of PC keys.
struct TypedKey {
  char32_t character = 0;  // not 0: this glyph
  KeyStroke stroke;
};

// What a display keeps between calls: its parts share it, and only they see inside.
struct DisplayState;

class Display {
 public:
  // Opens the display `name` (empty: $DISPLAY) and claims it for this engine; typed keys go
  // `key_delay` apart. Throws DisplayUnusable. Losing the connection later ends the process
  // with status 1.
  Display(const std::string& name, std::chrono::milliseconds key_delay);
  ~Display();  // let_go(), and the claim given up with the connection
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  const std::string& name() const;
  int connection_fd() const;

  // Every press the display could grab, with the words it gives, as the keyboard map is now:
  // each key code that has symbols under each combination of the modifiers the map has; those
  // that give no word in any group are left out. Read again when the map changes.
  const std::vector<GrabChoice>& grab_choices() const;
  // Grabs exactly these presses on the root window, each with Scroll Lock on and off where it
  // is a modifier, and nothing else. Returns the presses that another client holds as the user's
  // keyboard names them ("Ctrl+Alt+F1", "AltGr+q"), each key with its Shift, Ctrl and Alt once
  // for the run, whatever the locks and AltGr.
  std::vector<std::string> grab_exactly(std::span<const GrabChoice> choices);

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

  // The keys that replace the press just taken (or a repeated key): queued after the typing
  // under way, whole and in order, and typed by run_due() as they fall due, with the events
  // answered between them. For each definition the modifiers the user holds are released
  // first, and pressed again once the queue has drained when the user still holds them; the
  // grabs of the keys typed are lifted until their events have come back, so that our own keys
  // are not taken again.
  void type(std::span<const TypedKey> keys);
  void bell(int count);
  // Caps Lock and Num Lock as they are now.
  ShiftState locks() const;

  // How long until something pending falls due: the next typed key, a grabbed press heard but
  // not handed over (asked for after a while), a held key's repeat, the spare key codes bound
  // for characters that the map lacks (restored a while after the typing that used them). None
  // while nothing is pending: the engine sleeps until the display or the image wakes it.
  std::optional<std::chrono::milliseconds> next_due() const;
  // Does what has fallen due: a bounded batch of typed keys at most, so that events are read
  // and answered between batches.
  void run_due();
  // Sends what is buffered; call before sleeping on the connection.
  void flush();

  // Lets go of everything the engine holds on the display, so that nothing waits on it (a stop
  // by job control, the end): every grab, the keyboard and a press it holds, the keys its typing
  // holds, the spare key codes that still hold what it bound; the typing still queued is
  // dropped, and key events are no longer heard.
  void let_go();
  // Serves again after let_go(): the key events heard and the map read afresh. The keys are
  // grabbed by grab_exactly().
  void resume();

 private:
  std::unique_ptr<DisplayState> state_;
};

}  // namespace farlim::x11
