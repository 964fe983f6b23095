#include "resident/x11_engine.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_error.h"
#include "platform/machine/engine_lock.h"
#include "platform/machine/engine_wait.h"
#include "platform/machine/machine_image.h"
#include "platform/pc/cp437.h"
#include "platform/pc/layout_keyboard.h"
#include "platform/pc/pc_keyboard.h"
#include "platform/signals/signals.h"
#include "platform/x11/x11_display.h"
#include "resident/front_end_image.h"
#include "resident/key_recorder.h"
#include "resident/key_translator.h"

namespace farlim {
namespace {

// Each key word as the keys that give it: a character (20h-7Eh, and 80h-FEh as its code page
// 437 glyph) by itself, found in the display's map; any other word by the press that the BIOS
// reads as it. A word that no press gives is left out.
std::vector<x11::TypedKey> typed_keys(const std::vector<KeyWord>& words, ShiftState locks) {
  std::vector<x11::TypedKey> keys;
  keys.reserve(words.size());
  for (const KeyWord word : words) {
    const std::uint8_t character = char_code(word);
    if (is_layout_character(character)) {
      keys.push_back({cp437_to_unicode(character), {}});
    } else if (const std::optional<KeyStroke> stroke = stroke_of(word, locks)) {
      keys.push_back({0, *stroke});
    }
  }
  return keys;
}

// The engine at work on the served image: its translator and its recorder, and the grabs of
// the keys it takes.
class Engine {
 public:
  Engine(x11::Display& display, const X11EngineOptions& options, ServedImage& image)
      : display_(display),
        image_(image),
        recorder_(image, options.record_key, locked_store(image)),
        translator_(
            image, [&image] { return image.control_program_process().has_value(); },
            &recorder_) {}

  // The image looked at again (opened again when another file took its name, or once it is
  // whole again), and the grabs laid for what it defines now when it may have changed.
  void refresh(bool changed) {
    const bool was_served = image_.served();
    const bool served = image_.refresh(changed);
    if (changed || served != was_served) regrab();
  }

  // Exactly the presses that the engine takes now are grabbed: those whose word, in some group
  // of the map, has a definition or is the record key's.
  void regrab() {
    std::map<KeyWord, bool> taken;
    const auto takes = [&](KeyWord word) {
      const auto [known, added] = taken.try_emplace(word, false);
      if (added) known->second = translator_.takes(word);
      return known->second;
    };
    std::vector<x11::GrabChoice> chosen;
    for (const x11::GrabChoice& choice : display_.grab_choices())
      if (std::any_of(choice.words.begin(), choice.words.end(),
                      [&](const std::optional<KeyWord>& word) { return word && takes(*word); }))
        chosen.push_back(choice);
    for (const std::string& refused : display_.grab_exactly(chosen)) tell_refused(refused);
  }

  // Serves again after a stop: the grabs as the image defines keys now, and the whole keyboard
  // grabbed again when the stop came while the key to define was awaited.
  void resume() {
    refresh(true);
    if (translator_.recording_awaits_key()) display_.await_keys();
  }

  void handle(const x11::DisplayEvent& event) {
    const KeyEvent key{event.press.key,
                       event.repeat ? KeyEvent::Action::repeat : KeyEvent::Action::press,
                       event.press.word};
    switch (event.kind) {
      case x11::DisplayEvent::Kind::grabbed: {
        refresh(false);
        const Translation translation = translator_.translate(key);
        display_.bell(translation.bells);
        if (translation.kind == Translation::Kind::pass) {
          display_.pass();
        } else if (translator_.recording_awaits_key()) {
          display_.await_keys();
        } else {
          display_.take();
          if (translation.kind == Translation::Kind::type)
            display_.type(typed_keys(translation.words, display_.locks()));
        }
        return;
      }
      case x11::DisplayEvent::Kind::repeated: {
        refresh(false);
        const Translation translation = translator_.translate(key);
        display_.bell(translation.bells);
        if (translation.kind == Translation::Kind::type)
          display_.type(typed_keys(translation.words, display_.locks()));
        return;
      }
      case x11::DisplayEvent::Kind::awaited: {
        const Translation translation = translator_.translate(key);
        display_.bell(translation.bells);
        if (translator_.recording_awaits_key())
          display_.await_next();
        else
          display_.end_await();
        return;
      }
      case x11::DisplayEvent::Kind::seen:
        display_.bell(recorded(key));
        return;
      case x11::DisplayEvent::Kind::keys_changed:
        regrab();
        return;
      case x11::DisplayEvent::Kind::grab_refused:
        tell_refused(event.refused);
        return;
    }
  }

 private:
  void tell_refused(const std::string& press) {
    std::fprintf(stderr,
                 "farlim: %s is grabbed by another client of the display; it is left to it\n",
                 press.c_str());
  }

  // A key that reached an application without passing here goes into a recording as it came;
  // returns the recorder's bells.
  int recorded(const KeyEvent& key) {
    const std::optional<KeyWord> word = key.word;
    if (!word || recorder_.record_key().is_key(*word)) return 0;
    std::string to_user;
    recorder_.sent(*word, to_user);
    return static_cast<int>(std::count(to_user.begin(), to_user.end(), '\a'));
  }

  x11::Display& display_;
  ServedImage& image_;
  KeyRecorder recorder_;
  KeyTranslator translator_;
};

// Serves until an ending signal: 0. A stop by job control lets go of the display first and
// serves again, with the definitions as they are then, once continued.
int serve_until_ended(x11::Display& display, Engine& engine, EngineWait& wait) {
  for (;;) {
    while (const std::optional<x11::DisplayEvent> event = display.next_event())
      engine.handle(*event);
    display.flush();
    // Timers run only while something is pending: a key to type, a grabbed press that the
    // server has not handed over, a held key's repeat, spare key codes to restore.
    const EngineWait::Woken woken = wait.wait(display.connection_fd(), display.next_due());
    if (woken.stop_signal) {
      display.let_go();
      return 0;
    }
    if (stop_pending()) {
      display.let_go();
      stop_now();
      display.resume();
      engine.resume();
      continue;
    }
    engine.refresh(woken.image_changed || woken.image_replaced);
    display.run_due();
  }
}

int serve(const X11EngineOptions& options) {
  end_runs_at_next_wait();
  stop_at_next_wait();
  let_second_signal_wait();
  // The image before the display: an image that cannot be used says so wherever it runs.
  ServedImage image(default_machine_path(), MachineImage::FinalLink::followed, "farlim");
  x11::Display display("", options.key_delay);
  Engine engine(display, options, image);
  const EngineServing serving(image.path());
  EngineWait wait(image.path());
  engine.regrab();
  display.flush();
  std::fprintf(stderr, "farlim: FARLIM serves display %s\n", display.name().c_str());
  try {
    return serve_until_ended(display, engine, wait);
  } catch (const HostError& error) {
    // Once serving, a failure is no start refused: the display let go of, status 1.
    std::fprintf(stderr, "farlim: %s\n", error.what());
    return 1;
  }
}

}  // namespace

int run_x11_engine(const X11EngineOptions& options) {
  try {
    return serve(options);
  } catch (const HostError& error) {
    std::fprintf(stderr, "farlim: %s\n", error.what());
    return 2;
  }
}

}  // namespace farlim
