// farlim: loads the FARLIM engine into the machine image so that farlim1 finds it; `farlim run`
// is the engine at work between the user's terminal and a command.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/key_text.h"
#include "files/key_text_names.h"
#include "engine/definition_area.h"
#include "resident/engine_loader.h"
#include "resident/engine_session.h"
#include "resident/evdev_engine.h"
#include "resident/x11_engine.h"
#include "platform/host_error.h"
#include "platform/keymap/layout_choice.h"
#include "platform/machine/machine_image.h"
#include "platform/machine/placement.h"
#include "platform/signals/signals.h"

namespace {

// A printf format: its two %u take the largest number of free words first, then the default. Each
// place that prints it must pass both in that order, and a literal percent sign added here would
// have to be doubled.
constexpr const char* kUsage =
    "usage: farlim [--free-words=N] | --version | --help\n"
    "       farlim run [--record-key=KEY] [--] [COMMAND [ARG...]]\n"
    "       farlim evdev [--user=NAME] [--layout=LAYOUT] [--record-key=KEY]\n"
    "                    [--key-delay-us=N]\n"
    "       farlim x11 [--record-key=KEY] [--key-delay=MS]\n"
    "Loads the FARLIM engine into the machine image (FARLIM_MACHINE, or\n"
    "$XDG_STATE_HOME/farlim/machine). N is the number of free words of a cleared\n"
    "definition area, 1 to %u (default %u).\n"
    "farlim run starts COMMAND (default $SHELL, else /bin/sh) on a terminal of its\n"
    "own and replaces the keys typed to it that have definitions (farlim run --help).\n"
    "farlim evdev does so for a keyboard's input events (farlim evdev --help),\n"
    "farlim x11 for every application of the X display (farlim x11 --help).\n";

// Also a printf format, with one %ld for the default delay in milliseconds, so it cannot be
// printed with fputs or as the argument of a %s.
constexpr const char* kX11Usage =
    "usage: farlim x11 [--record-key=KEY] [--key-delay=MS]\n"
    "Serves the X display of DISPLAY: each key that has a definition in the machine\n"
    "image, read live, is typed as its definition with XTest, in every application.\n"
    "Only the defined keys are grabbed; every other key reaches the applications\n"
    "untouched. Keys are read and definitions typed through the display's keyboard\n"
    "layout, followed as it changes (setxkbmap). While a farlim1 runs on the image,\n"
    "every key passes as typed.\n"
    "The record key (F12, or KEY as farlim-keys names keys) defines a key by typing\n"
    "it, with the display's bell. MS: milliseconds between two typed keys (default\n"
    "%ld). Stopped (SIGTSTP, SIGTTIN), it lets go of every grab and key it holds\n"
    "first; continued, it serves the definitions as they are then. While the image\n"
    "is replaced, short or without the engine, every key passes as typed. Ends with\n"
    "0 on SIGTERM, SIGINT or SIGHUP, 1 when the display goes away, 2 when it cannot\n"
    "start.\n";

// Printed with fputs or through a %s, never as a format itself, so it takes no arguments and a
// percent sign in it would stand for itself.
constexpr const char* kEvdevUsage =
    "usage: farlim evdev [--user=NAME] [--layout=LAYOUT] [--record-key=KEY]\n"
    "                    [--key-delay-us=N]\n"
    "A filter of input events, as interception-tools pass them:\n"
    "  intercept -g DEVICE | farlim evdev --user=NAME | uinput -d DEVICE\n"
    "Each key press that has a definition in the machine image, read live, goes out as\n"
    "its definition typed for the keyboard layout; every other event passes unchanged.\n"
    "LAYOUT is LAYOUT[(VARIANT)][,LAYOUT[(VARIANT)]...][:OPTIONS], as de(nodeadkeys) or\n"
    "us,ru:grp:alt_shift_toggle; without it, XKB_DEFAULT_LAYOUT (with XKB_DEFAULT_VARIANT\n"
    "and XKB_DEFAULT_OPTIONS), else /etc/default/keyboard, whose changes it follows,\n"
    "else us. It says at the start which layout it types for; a character the layout\n"
    "cannot type is left out, and named once.\n"
    "Started as root (as udevmon starts it), it must be told whom it serves: it becomes\n"
    "NAME (--user=root for root itself) before it touches any file and serves NAME's\n"
    "image, FARLIM_MACHINE or ~NAME/.local/state/farlim/machine, refused when someone\n"
    "other than NAME or root could change it or a directory on its path. NAME can\n"
    "then end or stop it, and with it the keyboard. Not root, NAME may only be the\n"
    "user it runs as. While the image is replaced, short or without the engine, every\n"
    "key passes (said once); once it is whole again, it is served again.\n"
    "The record key (F12, or KEY as farlim-keys names keys) defines a key by typing it,\n"
    "silently. N: microseconds between two typed keys (default 0).\n"
    "Ends with 0 on SIGTERM, SIGINT, SIGHUP or the end of input, every key released\n"
    "(a definition being typed stops); stopped (SIGTSTP), it releases them first.\n"
    "1 when its input or output fails, 2 when it cannot start.\n";

constexpr const char* kRunUsage =
    "usage: farlim run [--record-key=KEY] [--] [COMMAND [ARG...]]\n"
    "Starts COMMAND (default $SHELL, else /bin/sh) on a terminal of its own and\n"
    "carries the keys typed to it, replacing each key that has a definition in the\n"
    "machine image by its definition, read live. The engine is loaded first when the\n"
    "image has none. Exits with COMMAND's status (128+n when signal n ended it).\n"
    "To define a key by typing it: press F12 (a bell), the key to define (a bell),\n"
    "type the definition, press F12 again (two bells). F12 right after the key\n"
    "takes its definition away; F12 in place of the key cancels. Three bells: the\n"
    "area is full, or a farlim1 is running and nothing was stored.\n"
    "--record-key=KEY records with KEY, named as farlim-keys names keys, in place of F12.\n";

// The record key of --record-key=NAME: F12 or F11 (also as <8600> and <8500>, as key texts
// write their words), or a key as key definition texts name it. A key that has a slot is taken
// with a warning: typed in the session, it records.
std::optional<farlim::RecordKey> record_key_named(const std::string& name,
                                                  const char* command) {
  if (name == "F12" || name == "<8600>") return farlim::RecordKey::f12();
  if (name == "F11" || name == "<8500>") return farlim::RecordKey::f11();
  const std::optional<farlim::KeyWord> key = farlim::key_of_text_name(name);
  // An unknown name gives none without a message; record_key_option reports it, so that the error
  // is printed once.
  if (!key) return std::nullopt;
  farlim::RecordKey record_key = farlim::RecordKey::of_key(*key);
  if (record_key.has_slot())
    std::fprintf(stderr,
                 "%s: warning: %s is the record key now, so it can no longer be defined or "
                 "replaced while it records\n",
                 command, name.c_str());
  return record_key;
}

// Parses the record key for run, evdev and x11 alike, with `command` as the prefix of the
// messages. On an unknown name it returns false and leaves record_key as it was; the callers then
// end with 2.
bool record_key_option(const std::string& name, const char* command,
                       farlim::RecordKey& record_key) {
  const std::optional<farlim::RecordKey> named = record_key_named(name, command);
  if (!named)
    std::fprintf(stderr,
                 "%s: %s is no key name (F12, F11, F1, ^F1, ~R ... as farlim-keys names keys)\n",
                 command, name.c_str());
  if (named) record_key = *named;
  return named.has_value();
}

// A decimal number from `least` to `largest`, in digits only: strtoul alone would also take a
// sign and leading blanks ("+5", " 5").
bool parse_number(const char* text, unsigned long least, unsigned long largest,
                  unsigned long& number) {
  // The empty text needs a test of its own: it has 0 digits and a length of 0, so the comparison
  // alone would let it through.
  if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text)) return false;
  // strtoul sets errno on overflow but does not clear it on success, so an earlier error would
  // otherwise be taken for one of this number.
  errno = 0;
  // Base 10 is given outright, so that "010" is 10 and not the octal 8.
  const unsigned long value = std::strtoul(text, nullptr, 10);
  if (errno != 0 || value < least || value > largest) return false;
  // Written only once every test has passed, so the caller's default survives a refused text.
  number = value;
  return true;
}

// A key as farlim evdev's messages name it: as key definition texts write it ("F1", "~D").
std::string key_text_of(farlim::KeyWord key) {
  // A key without a slot has no name among the slots, so it is shown as its word in hex.
  const std::optional<farlim::Offset> slot = farlim::slot_of_key(key);
  return slot ? farlim::slot_key_text(*slot) : farlim::hex_word(key);
}

// farlim evdev's options: whom it serves, the keyboard layout, the record key and the pause
// between typed keys (a second at most).
constexpr unsigned long kLongestKeyDelayUs = 1'000'000;
// Reads all the options before the engine starts, so that a bad one ends with 2 and nothing begun.
// The loop starts at 2 because argv[1] is "evdev" itself. An option given twice keeps its last
// value.
int evdev_command(int argc, char** argv) {
  farlim::EvdevEngineOptions options;
  options.key_text = key_text_of;
  unsigned long key_delay_us = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kEvdevUsage, stdout);
      return 0;
    }
    if (option.starts_with("--record-key=")) {
      // 13 is the length of "--record-key=". The numbers in the branches below are likewise the
      // lengths of their prefixes (7, 9 and 15) and must change with them.
      if (!record_key_option(option.substr(13), "farlim evdev", options.record_key)) return 2;
      continue;
    }
    // "--user=" with nothing after it does not match here and falls through to the message at the
    // end of the loop, so an empty name is not taken for a missing option.
    if (option.starts_with("--user=") && option.size() > 7) {
      options.user = option.substr(7);
      continue;
    }
    if (option.starts_with("--layout=")) {
      try {
        // Parsed only to have a malformed layout refused now, with the usage; the result is
        // dropped and the text itself is passed on in the options.
        farlim::keymap::parse_layout_option(option.substr(9));
      } catch (const farlim::HostError& error) {
        std::fprintf(stderr, "farlim evdev: %s\n%s", error.what(), kEvdevUsage);
        return 2;
      }
      options.layout = option.substr(9);
      continue;
    }
    // The number is parsed only when the prefix matches, so argv[i] + 15 stays within the
    // argument. A number out of range, such as 1000001, makes the whole condition false and goes
    // on to the error below, which looks at the prefix again to choose its message.
    if (option.starts_with("--key-delay-us=") &&
        parse_number(argv[i] + 15, 0, kLongestKeyDelayUs, key_delay_us))
      continue;
    std::fprintf(stderr, "farlim evdev: %s: %s\n%s", argv[i],
                 option.starts_with("--key-delay-us=") ? "N is 0 to 1000000 microseconds"
                 : option.starts_with("--user=")       ? "NAME is a user's name"
                                                       : "unknown option",
                 kEvdevUsage);
    return 2;
  }
  // The cast loses nothing: parse_number has held the value to 1000000, and without the option it
  // is 0.
  options.key_delay_us = static_cast<std::uint32_t>(key_delay_us);
  return farlim::run_evdev_engine(options);
}

// farlim x11's options: the record key and the pause between typed keys (ten seconds at most).
constexpr unsigned long kLongestKeyDelayMs = 10'000;
int x11_command(int argc, char** argv) {
  farlim::X11EngineOptions options;
  // Starts from the delay the options already hold, which stays in force unless a valid
  // --key-delay replaces it.
  unsigned long key_delay_ms = static_cast<unsigned long>(options.key_delay.count());
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::printf(kX11Usage, static_cast<long>(farlim::kDefaultKeyDelay.count()));
      return 0;
    }
    if (option.starts_with("--record-key=")) {
      if (!record_key_option(option.substr(13), "farlim x11", options.record_key)) return 2;
      continue;
    }
    // As with evdev, a bad number fails the condition and is reported below with the range, while
    // an option of another name is reported as unknown.
    if (option.starts_with("--key-delay=") &&
        parse_number(argv[i] + 12, 0, kLongestKeyDelayMs, key_delay_ms)) {
      options.key_delay = std::chrono::milliseconds(key_delay_ms);
      continue;
    }
    std::fprintf(stderr, "farlim x11: %s: %s\n", argv[i],
                 option.starts_with("--key-delay=") ? "MS is 0 to 10000 milliseconds"
                                                    : "unknown option");
    // Printed by a call of its own because this usage text is a format that needs its argument;
    // passed through a %s, it would show the bare %ld.
    std::fprintf(stderr, kX11Usage, static_cast<long>(farlim::kDefaultKeyDelay.count()));
    return 2;
  }
  return farlim::run_x11_engine(options);
}

// farlim run's own options stand before COMMAND; "--" ends them.
int run_command(int argc, char** argv) {
  farlim::RecordKey record_key = farlim::RecordKey::f12();
  constexpr std::string_view kRecordKeyOption = "--record-key=";
  int first = 2;
  // Stops at the first argument that does not begin with "-", so in "farlim run ls -l" the -l is
  // left for ls. In "farlim run --record-key=F11 -- -x", first goes from 2 to 3, then "--" moves
  // it to 4 and the break skips the loop's own increment, so that COMMAND is "-x".
  for (; first < argc && argv[first][0] == '-'; ++first) {
    const std::string option = argv[first];
    if (option == "--") {
      ++first;
      break;
    }
    if (option == "--help" || option == "-h") {
      std::fputs(kRunUsage, stdout);
      return 0;
    }
    if (option.starts_with(kRecordKeyOption)) {
      const std::string name = option.substr(kRecordKeyOption.size());
      if (!record_key_option(name, "farlim run", record_key)) return 2;
      continue;
    }
    std::fprintf(stderr, "farlim run: unknown option %s\n%s", argv[first], kRunUsage);
    return 2;
  }
  // What remains from first on is COMMAND with its arguments. When nothing remains, first equals
  // argc and the vector is empty, which is the case where the usage promises $SHELL or /bin/sh.
  return farlim::run_engine_session(std::vector<std::string>(argv + first, argv + argc),
                                    record_key);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace farlim;
  // The three commands are known only as the first argument, and each reads its own options.
  // "farlim --free-words=5 run" therefore does not start a session: the loop below refuses "run"
  // as an unknown option.
  if (argc > 1 && std::string(argv[1]) == "run") return run_command(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "evdev") return evdev_command(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "x11") return x11_command(argc, argv);
  // An unsigned long because parse_number writes its result through a reference to that type; it
  // is narrowed only once the range is certain.
  unsigned long words = placement::kDefaultFreeWords;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::printf(kUsage, placement::kMaxFreeWords, placement::kDefaultFreeWords);
      return 0;
    }
    if (argument == "--version") {
      std::printf("farlim %s\n", FARLIM_VERSION);
      return 0;
    }
    // A valid number is stored by the condition itself, so there is nothing left to do but go on.
    if (argument.rfind("--free-words=", 0) == 0 &&
        parse_number(argv[i] + 13, 1, placement::kMaxFreeWords, words))
      continue;
    // Reached only when the number was refused: "--free-words=0" or "--free-words=abc" is told the
    // range here rather than being called an unknown option.
    if (argument.rfind("--free-words=", 0) == 0) {
      std::fprintf(stderr,
                   "farlim: %s: the definition area must have 1 to %u free words to fit in "
                   "its 64 KB segment\n",
                   argv[i], placement::kMaxFreeWords);
      return 2;
    }
    std::fprintf(stderr, "farlim: unknown option %s\n", argv[i]);
    std::fprintf(stderr, kUsage, placement::kMaxFreeWords, placement::kDefaultFreeWords);
    return 2;
  }
  // A write past a file-size limit fails with EFBIG and is reported, rather than killing the run
  // half-way through laying a fresh machine.
  ignore_file_size_limit();
  try {
    // Reached only after every argument has been accepted, so a mistyped option does not create a
    // machine image. With create_if_absent, a first run needs no image prepared beforehand.
    MachineImage machine(default_machine_path(), MachineImage::Mode::create_if_absent, false);
    // An engine that is there already counts as success: both outcomes end with 0 and differ only
    // in the line printed, so a script may run farlim again without looking first.
    if (load_engine(machine, static_cast<std::uint16_t>(words)) == LoadOutcome::already_loaded) {
      std::printf("FARLIM already loaded\n");
      return 0;
    }
    std::printf("FARLIM loaded\n");
    return 0;
  } catch (const HostError& error) {
    // Failures to open the image and to load the engine both arrive here. The machine object has
    // been destroyed by the time the message is printed, since it belongs to the try block.
    std::fprintf(stderr, "farlim: %s\n", error.what());
    return 2;
  }
}
