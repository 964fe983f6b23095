// The engine at work on key events, for every front end that sees keys as presses and releases
// (an X display, an input device): a press whose key word has a definition in the machine's area,
// read live at that press, types the definition's words instead; every other event passes. The
// record key and the steps of a recording are taken by the recorder. No I/O, no clock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pc/pc_keyboard.h"
#include "platform/platform.h"
#include "resident/key_recorder.h"

namespace farlim {

struct KeyEvent {
  KeyCode key = 0;
  enum class Action : std::uint8_t { press, repeat, release } action = Action::press;
  // The key word that the press or repeat gives as the front end reads its keyboard (by the
  // PC's US table, or through the user's layout); none for a key or combination that gives no
  // word, which is never replaced.
  std::optional<KeyWord> word;
};

// What becomes of one event: it passes as it came, it is swallowed, or it is swallowed and these
// key words are typed in its place. bells: the recorder's, for a front end that can ring them.
struct Translation {
  enum class Kind : std::uint8_t { pass, swallow, type } kind = Kind::pass;
  std::vector<KeyWord> words;
  int bells = 0;
};

// The words that replace `key` now, appended to `words`: when the engine is loaded and on, the
// key's slot holds a definition that is not empty, and no control program runs (asked only for
// a key that would be replaced otherwise). The definition is read up to its end, or the
// segment's end for one without it. False when the key passes as typed.
bool replace_key_word(const Memory& memory, KeyWord key,
                      const std::function<bool()>& control_program_running,
                      std::vector<KeyWord>& words);

// What became of a key word that a front end took from the user.
enum class KeyWordTaken : std::uint8_t { by_recorder, replaced, passed };
// One typed key word as every front end decides it: the recorder (may be null) takes the record
// key and the key to define; else the words that replace the key (replace_key_word) are appended
// to `words`; else it passes. The recorder is told every word that goes out, typed or passed,
// and its bells are appended to to_user.
KeyWordTaken take_key_word(const Memory& memory, KeyWord key,
                           const std::function<bool()>& control_program_running,
                           KeyRecorder* recorder, std::vector<KeyWord>& words,
                           std::string& to_user);

class KeyTranslator {
 public:
  // memory: the machine, read at every press with no lock. control_program_running: while it
  // answers true, every key passes. recorder (not owned, may be null): the record key records.
  KeyTranslator(Memory& memory, std::function<bool()> control_program_running,
                KeyRecorder* recorder);

  // A press or repeat whose word is replaced types the definition (each repeat again); the
  // release of a key whose press was taken is swallowed, whatever changed meanwhile; the record
  // key and the key to define are swallowed with their bells. A repeat follows its press: one of
  // a key that passed passes, one of a key never pressed passes untouched. The recorder is told
  // every word that went out, typed or passed.
  Translation translate(const KeyEvent& event);
  // A press that the front end lets pass without asking (a combination of the desktop's own):
  // its repeats and its release pass as well.
  void pass_press(KeyCode key) {
    if (key < kKeyCodeCount) held_[key] = Held::passed;
  }

  // Whether a press that gives `word` would be taken now: the record key, or a word with a
  // definition the engine would replace (whatever a control program does meanwhile).
  bool takes(KeyWord word) const;
  // The record key was pressed: the next key with a slot is taken as the key to define.
  bool recording_awaits_key() const { return recorder_ && recorder_->awaits_key(); }

 private:
  enum class Held : std::uint8_t { up, passed, replaced, recorded };

  Translation press(const KeyEvent& event, Held& held);
  Translation repeat_replaced(const KeyEvent& event, Held& held);

  Memory& memory_;
  std::function<bool()> control_program_running_;
  KeyRecorder* recorder_;
  std::array<Held, kKeyCodeCount> held_{};
};

// The shift keys and locks of an event stream: left and right Shift, Ctrl and Alt as held now,
// Caps Lock and Num Lock switched at each press of their keys; all off at the start.
class ShiftTracker {
 public:
  // The shift keys, left and right: those a front end lifts around typing a definition.
  static constexpr KeyCode kShiftKeys[] = {key_code::left_shift, key_code::right_shift,
                                           key_code::left_ctrl,  key_code::right_ctrl,
                                           key_code::left_alt,   key_code::right_alt};

  void follow(KeyCode key, KeyEvent::Action action);
  ShiftState state() const;
  // The shift keys held now (left and right), for a front end that lifts them around typing.
  static bool is_shift_key(KeyCode key);
  bool held(KeyCode shift_key) const;

 private:
  std::array<bool, std::size(kShiftKeys)> held_{};
  bool caps_lock_ = false;
  bool num_lock_ = false;
};

}  // namespace farlim
