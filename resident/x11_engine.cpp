#include "resident/x11_engine.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_error.h"
#include "platform/machine/engine_lock.h"
#include "platform/machine/engine_wait.h"
#include "platform/machine/machine_image.h"
#include "platform/pc/cp437.h"
#include "platform/pc/pc_keyboard.h"
#include "platform/x11/x11_display.h"
#include "resident/front_end_image.h"
#include "resident/key_recorder.h"
#include "resident/key_translator.h"

namespace farlim {
namespace {

// The image the engine works on, with the engine in it.
std::unique_ptr<MachineImage> open_image() {
  auto image = std::make_unique<MachineImage>(default_machine_path(),
                                              MachineImage::Mode::create_if_absent, false);
  ensure_engine(*image);
  return image;
}

// Each key word as the keys that give it: a character (20h-7Eh, and 80h-FEh as its code page
// 437 glyph) by itself, found in the display's map; any other word by the press that the BIOS
// reads as it. A word that no press gives is left out.
std::vector<x11::TypedKey> typed_keys(const std::vector<KeyWord>& words, ShiftState locks) {
  std::vector<x11::TypedKey> keys;
  keys.reserve(words.size());
  for (const KeyWord word : words) {
    const std::uint8_t character = char_code(word);
    if ((character >= 0x20 && character <= 0x7E) || (character >= 0x80 && character <= 0xFE)) {
      keys.push_back({cp437_to_unicode(character), {}});
    } else if (const std::optional<KeyStroke> stroke = stroke_of(word, locks)) {
      keys.push_back({0, *stroke});
    }
  }
  return keys;
}

// The engine at work on one image: its translator, its recorder and the image they read.
class Engine {
 public:
  Engine(x11::Display& display, const X11EngineOptions& options,
         std::unique_ptr<MachineImage> image)
      : display_(display), options_(options) {
    open(std::move(image));
  }

  void open(std::unique_ptr<MachineImage> image_opened) {
    translator_.reset();
    recorder_.reset();
    image_ = std::move(image_opened);
    MachineImage& image = *image_;
    recorder_ = std::make_unique<KeyRecorder>(image, options_.record_key, locked_store(image));
    translator_ = std::make_unique<KeyTranslator>(
        image, [&image] { return image.control_program_process().has_value(); },
        recorder_.get());
  }

  const MachineImage& image() const { return *image_; }

  // Exactly the presses that the engine takes now are grabbed.
  void regrab() {
    std::vector<x11::Press> presses;
    for (const auto& [key, state] : translator_->keys_taken_now()) presses.push_back({key, state});
    for (const x11::Press& refused : display_.grab_exactly(presses))
      std::fprintf(stderr,
                   "farlim: %s is grabbed by another client of the display; it is left to it\n",
                   display_.describe(refused).c_str());
  }

  void handle(const x11::DisplayEvent& event) {
    const KeyEvent key{event.press.key,
                       event.repeat ? KeyEvent::Action::repeat : KeyEvent::Action::press,
                       event.press.state};
    switch (event.kind) {
      case x11::DisplayEvent::Kind::grabbed: {
        const Translation translation = translator_->translate(key);
        display_.bell(translation.bells);
        if (translation.kind == Translation::Kind::pass) {
          display_.pass();
        } else if (translator_->recording_awaits_key()) {
          display_.await_keys();
        } else {
          display_.take();
          if (translation.kind == Translation::Kind::type)
            display_.type(typed_keys(translation.words, display_.locks()), options_.key_delay);
        }
        return;
      }
      case x11::DisplayEvent::Kind::awaited: {
        const Translation translation = translator_->translate(key);
        display_.bell(translation.bells);
        if (translator_->recording_awaits_key())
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
    }
  }

 private:
  // A key that reached an application without passing here goes into a recording as it came;
  // returns the recorder's bells.
  int recorded(const KeyEvent& key) {
    const std::optional<KeyWord> word = bios_key_word(key.key, key.state);
    if (!word || recorder_->record_key().is_key(*word)) return 0;
    std::string to_user;
    recorder_->sent(*word, to_user);
    return static_cast<int>(std::count(to_user.begin(), to_user.end(), '\a'));
  }

  x11::Display& display_;
  const X11EngineOptions& options_;
  std::unique_ptr<MachineImage> image_;
  std::unique_ptr<KeyRecorder> recorder_;
  std::unique_ptr<KeyTranslator> translator_;
};

int serve(const X11EngineOptions& options) {
  // The image before the display: an image that cannot be used says so wherever it runs.
  std::unique_ptr<MachineImage> image = open_image();
  x11::Display display("");
  Engine engine(display, options, std::move(image));
  const EngineServing serving(engine.image().path());
  EngineWait wait(engine.image().path());
  engine.regrab();
  display.flush();
  std::fprintf(stderr, "farlim: FARLIM serves display %s\n", display.name().c_str());
  for (;;) {
    while (const std::optional<x11::DisplayEvent> event = display.next_event())
      engine.handle(*event);
    display.flush();
    // Timers run only while something is pending: spare key codes to restore, a grabbed press
    // that the server has not handed over.
    std::optional<std::chrono::milliseconds> timeout = display.spares_due();
    if (const auto overdue = display.press_overdue())
      timeout = timeout ? std::min(*timeout, *overdue) : *overdue;
    const EngineWait::Woken woken = wait.wait(display.connection_fd(), timeout);
    if (woken.stop_signal) return 0;
    if (woken.timed_out && display.press_overdue()) display.ask_for_press();
    if (display.spares_due() == std::chrono::milliseconds(0)) display.restore_spares();
    if (woken.image_replaced) engine.open(open_image());
    if (woken.image_changed || woken.image_replaced) engine.regrab();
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
