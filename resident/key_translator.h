// The engine's rule for key presses, for the front ends that see keys rather than a terminal's
// bytes: a press gives the BIOS key word of the key in its shift state, and a word the engine
// would replace now is replaced by its definition's words; the record key records. No device,
// display or clock: the front end turns its events into these and the answers back into its own.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/pc/pc_keyboard.h"
#include "platform/platform.h"
#include "resident/key_recorder.h"

namespace farlim {

struct KeyEvent {
  enum class Action : std::uint8_t { press, repeat, release };
  KeyCode key = 0;
  Action action = Action::press;
  ShiftState state;
};

struct Translation {
  // pass: the event goes on as it came; swallow: it goes to no one; type: in its place the
  // words, in order, which are not looked up again.
  enum class Kind : std::uint8_t { pass, swallow, type };
  Kind kind = Kind::pass;
  std::vector<KeyWord> words;
  int bells = 0;  // the recorder's, one per step, two at a store, three when refused
};

// A key in one shift state that the translator takes now.
struct KeyPress {
  KeyCode key = 0;
  ShiftState state;
  friend bool operator==(const KeyPress&, const KeyPress&) = default;
};

class KeyTranslator {
 public:
  // memory: the machine, read at every key with no lock. control_program_running: asked only
  // for a key that would be replaced; while one runs, keys pass as typed. recorder (may be
  // null, not owned) records with the record key, whose word is record_key.
  KeyTranslator(Memory& memory, std::function<bool()> control_program_running,
                KeyRecorder* recorder, std::optional<KeyWord> record_key);

  Translation translate(const KeyEvent& event);
  // A press that reached the application without passing through translate (a key the front
  // end does not take): recorded while a recording runs.
  int passed(const KeyEvent& event);

  // The presses of `keys` that translate would not pass now: those that give a word with a
  // definition, and the record key's.
  std::vector<KeyPress> presses_taken(std::span<const KeyCode> keys) const;
  // The record key was pressed and the key to define is awaited: every press is the
  // translator's until it comes.
  bool awaiting_key() const { return recorder_ && recorder_->awaiting_key(); }

 private:
  Memory& memory_;
  std::function<bool()> control_program_running_;
  KeyRecorder* recorder_;
  std::optional<KeyWord> record_key_;
};

}  // namespace farlim
