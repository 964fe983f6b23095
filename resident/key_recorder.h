// Defining a key by typing it in a session: the record key, the key to define, what is typed,
// the record key again. The recording becomes the key's definition in the machine's area, stored
// as a merge that replaces duplicates stores one. The user hears each step as bells.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/terminal/key_decoder.h"

namespace farlim {

// The key that starts, cancels and ends a recording. F12 or F11, which have no slot and which
// the key table does not decode, are known on a terminal by their bytes and elsewhere by their
// words (8600h, 8500h); any other record key by its key word.
class RecordKey {
 public:
  // F12 as the terminal sends it: its entry's kf12 (terminal may be null), else ESC [ 24 ~. The
  // bytes count only where they give no key word: a key of the terminal's own that has them wins.
  static RecordKey f12(const TerminalKeys* terminal = nullptr) {
    const std::string_view own = terminal ? terminal->learned_f12() : std::string_view();
    return RecordKey(own.empty() ? kXtermF12 : own, kF12Word);
  }
  // F11 the same way: kf11, else ESC [ 23 ~.
  static RecordKey f11(const TerminalKeys* terminal = nullptr) {
    const std::string_view own = terminal ? terminal->learned_f11() : std::string_view();
    return RecordKey(own.empty() ? kXtermF11 : own, kF11Word);
  }
  // A key by its word; F12's and F11's words are those keys.
  static RecordKey of_key(KeyWord key) {
    if (key == kF12Word) return f12();
    if (key == kF11Word) return f11();
    return RecordKey("", key);
  }
  // The same key on the session's terminal.
  RecordKey on_terminal(const TerminalKeys* terminal) const {
    if (sequence_.empty()) return *this;
    return key_ == kF11Word ? f11(terminal) : f12(terminal);
  }

  // Bytes that give no key word are the record key's: F12's or F11's sequence, exactly.
  bool is_sequence(std::span<const std::uint8_t> bytes) const;
  // Among key presses, which give key words, F12 is its word 8600h and F11 8500h.
  bool is_key(KeyWord word) const { return word == key_; }
  // A key that has a slot can no longer be defined through the session: it records instead.
  bool has_slot() const;

 private:
  RecordKey(std::string_view sequence, KeyWord key) : sequence_(sequence), key_(key) {}
  static constexpr KeyWord kF11Word = 0x8500;
  static constexpr KeyWord kF12Word = 0x8600;
  std::string sequence_;  // when not empty, these bytes exactly
  KeyWord key_;
};

// One bell, BEL, for each step the user takes; three when something could not be done.
inline constexpr std::string_view kStepBell = "\a";
inline constexpr std::string_view kStoredBells = "\a\a";
inline constexpr std::string_view kRefusedBells = "\a\a\a";

class KeyRecorder {
 public:
  // Runs `store` under the lock of the machine image's control program and returns true, or
  // returns false without running it when a control program holds the lock past a short wait.
  using StoreLock = std::function<bool(const std::function<void()>& store)>;

  KeyRecorder(Memory& memory, RecordKey record_key, StoreLock lock);

  // Offers a typed key word, outside a paste. True when the recorder took it: the record key,
  // or the key to define. Such a key goes to no one else.
  bool take_key(KeyWord word, std::string& to_user);
  // The same for typed bytes that give no key word: taken when they are the record key's.
  bool take_keyless(std::span<const std::uint8_t> bytes, std::string& to_user);
  // A key word that went to the command: recorded while a recording runs and the area has room.
  void sent(KeyWord word, std::string& to_user);
  // The record key was pressed and the next key with a slot is the key to define.
  bool awaits_key() const { return step_ == Step::awaiting_key; }
  const RecordKey& record_key() const { return record_key_; }

 private:
  enum class Step { idle, awaiting_key, recording };
  void record_key_pressed(std::string& to_user);
  bool key_to_define(KeyWord key, std::string& to_user);
  void store(std::string& to_user);
  std::size_t room() const;

  Memory& memory_;
  RecordKey record_key_;
  StoreLock lock_;
  Step step_ = Step::idle;
  KeyWord key_ = 0;  // the key being defined
  std::vector<KeyWord> words_;
  bool full_ = false;  // the recording has stopped at what fits
};

}  // namespace farlim
