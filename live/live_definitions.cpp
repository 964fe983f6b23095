#include "live/live_definitions.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "driver/control_run.h"
#include "engine/engine_block.h"
#include "files/file_dialog.h"
#include "files/key_text.h"
#include "files/save.h"
#include "platform/editing/edit_host.h"
#include "platform/host_error.h"
#include "platform/host_files/host_files.h"
#include "platform/machine/host_platform.h"
#include "platform/machine/machine_image.h"
#include "platform/pc/text_screen.h"

namespace farlim {
namespace {

constexpr int kNothingChanged = 1;
constexpr int kNoEngine = 2;
constexpr std::size_t kLargestText = 16u << 20;  // as compile reads a text

// What farlim1 says on a machine without the engine.
constexpr std::string_view kNotLoaded = "FARLIM not loaded - execution terminated";

void say(std::string_view message) {
  std::fprintf(stderr, "farlim-keys: %.*s\n", static_cast<int>(message.size()), message.data());
}

int unchanged(int status = kNothingChanged) {
  say("the definitions are unchanged");
  return status;
}

// An edit that could not be loaded for a reason outside the text (a busy or broken image) is
// never thrown away: the text stays where the editor wrote it, named for the user.
int kept(EditScratch& scratch, int status) {
  scratch.keep_text();
  say("your edit is kept in " + scratch.text_path());
  return unchanged(status);
}

// A live area that no file can hold (its definitions shared and so written apart, say): save
// refuses it too.
int too_large() {
  say("the definitions would make a key definition file of 64 KB or more");
  return kNothingChanged;
}

enum class Loaded { loaded, changed, refused, not_loaded };
struct LoadOutcome {
  Loaded loaded = Loaded::refused;
  LiveDefinitions now;  // for changed: what the area holds
  std::string refusal;  // for refused: what the control program said
};

// What a refused load left on the screen below its dialog: the refusal, a row at a time.
std::string refusal_on(const ScreenImage& screen) {
  const int first_row = (load_dialog.hint ? load_dialog.hint->start_row : load_dialog.prompt.start_row) + 1;
  std::string said;
  for (int row = first_row; row < kScreenRows; ++row) {
    std::string text;
    for (int column = 0; column < kScreenColumns; ++column)
      text += static_cast<char>(screen.at(column, row).character);
    const std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) continue;
    if (!said.empty()) said += ' ';
    said += text.substr(begin, text.find_last_not_of(' ') + 1 - begin);
  }
  return said.empty() ? "the load was refused" : said;
}

// `farlim1 EDITED.KDF /l` in this process, its drive C: the scratch directory, with no key to
// read and nothing shown. The run holds the one-control-program lock from before the area is
// compared with what the user edited until the load is done, so that nothing can change it in
// between; signals wait until the run is over, so that none cuts the copy into the area.
// Meanwhile the run's image is the only one of that file open in this process: closing another
// would drop the record lock that names this process as the control program. Throws
// MachineBusy while a farlim1 holds the image, HostError when it cannot be used.
LoadOutcome load_unless_changed(const LiveDefinitions& edited_from,
                                const std::vector<std::uint8_t>& file, EditScratch& scratch,
                                const std::string& machine_path) {
  std::string error;
  if (!scratch.write_load_file(file, error))
    throw HostError("cannot write the file to load in " + scratch.load_directory() + ": " + error);
  struct LoadFileRemoved {
    EditScratch& scratch;
    ~LoadFileRemoved() { scratch.remove_load_file(); }
  } load_file_removed{scratch};
  NullDevice null_device;
  HostConfig config = HostConfig::from_environment(0, nullptr);
  config.machine_path = machine_path;
  config.arguments = {std::string(EditScratch::kLoadFileName), "/l"};
  config.drives['C'] = scratch.load_directory();
  config.input_fd = config.output_fd = null_device.fd();
  config.screen_dump_path.clear();
  LoadOutcome outcome;
  SignalsHeld held;
  HostPlatform host(config);
  outcome.now = live_definitions(host);
  if (outcome.now.found == LiveDefinitions::Found::not_loaded) {
    outcome.loaded = Loaded::not_loaded;
  } else if (outcome.now.found != edited_from.found || outcome.now.text != edited_from.text) {
    outcome.loaded = Loaded::changed;
  } else {
    try {
      run_control_program(host);
    } catch (const RunEnded&) {
      // Every end is judged by what the area holds now.
    }
    if (live_definitions(host).file == file) {
      outcome.loaded = Loaded::loaded;
    } else {
      outcome.loaded = Loaded::refused;
      outcome.refusal = refusal_on(host.video().image());
    }
  }
  return outcome;
}

void print_diagnostics(const std::string& path, const KeyText& text) {
  for (const KeyTextDiagnostic& d : text.diagnostics)
    std::fprintf(stderr, "%s:%d:%d: %s: %s\n", path.c_str(), d.line, d.column,
                 d.severity == KeyTextDiagnostic::Severity::error ? "error" : "warning",
                 d.message.c_str());
}

// The live definitions of the image, or the exit status of a machine that has none to give.
struct Shown {
  std::optional<LiveDefinitions> definitions;
  int status = 0;
};
Shown show_image(const std::string& machine_path) {
  MachineImage image(machine_path, MachineImage::Mode::read_existing, false);
  LiveDefinitions live = live_definitions(image);
  if (live.found == LiveDefinitions::Found::not_loaded) {
    say(kNotLoaded);
    return {std::nullopt, kNoEngine};
  }
  if (live.found == LiveDefinitions::Found::too_large) return {std::nullopt, too_large()};
  return {std::move(live), 0};
}

int edit(const std::string& machine_path) {
  Shown shown = show_image(machine_path);
  if (!shown.definitions) return shown.status;
  LiveDefinitions base = std::move(*shown.definitions);
  EditScratch scratch(base.text);
  const std::string& path = scratch.text_path();
  for (;;) {
    const EditorEnd editor = run_editor(path);
    if (!editor.ok) {
      say("the editor (" + chosen_editor() + ") failed: " + editor.failure);
      unchanged();
      // Ended by the user's interrupt: the edit ends by it too, as the editor did.
      if (editor.interrupted_by != 0) scratch.end_by(editor.interrupted_by);
      return kNothingChanged;
    }
    const HostFileRead read = read_host_file(path, kLargestText);
    if (!read.bytes) {
      say(path + ": cannot read: " + (read.too_large ? "larger than 16 MB" : read.error));
      return unchanged();
    }
    if (*read.bytes == base.text) {
      say("no changes made");
      return unchanged(0);
    }
    KeyText parsed = parse_key_text(*read.bytes);
    std::optional<std::vector<std::uint8_t>> file;
    if (!parsed.has_errors()) file = compile_key_text(parsed);
    print_diagnostics(path, parsed);
    if (!file) {
      if (ask_yes_no("Edit again? [y/n]") == Answer::yes) continue;
      return unchanged();
    }
    if (*file == base.file) {
      say("no changes made to the definitions");
      return unchanged(0);
    }
    for (;;) {
      LoadOutcome outcome;
      try {
        outcome = load_unless_changed(base, *file, scratch, machine_path);
      } catch (const MachineBusy& busy) {
        say(busy.what());
        if (ask_yes_no("Try again? [y/n]") == Answer::yes) continue;
        return kept(scratch, kNothingChanged);
      } catch (const HostError& error) {
        say(error.what());
        return kept(scratch, kNoEngine);
      }
      switch (outcome.loaded) {
        case Loaded::loaded:
          say("the new definitions are loaded");
          return 0;
        case Loaded::not_loaded:
          say(kNotLoaded);
          return kept(scratch, kNoEngine);
        case Loaded::changed:
          say("The definitions changed while you were editing.");
          if (ask_yes_no("Replace them anyway? [y/n]") != Answer::yes) return unchanged();
          base = std::move(outcome.now);
          continue;
        case Loaded::refused:
          say("the load was refused: " + outcome.refusal);
          break;
      }
      break;
    }
    if (ask_yes_no("Edit again? [y/n]") == Answer::yes) continue;
    return unchanged();
  }
}

}  // namespace

LiveDefinitions live_definitions(Memory& memory) {
  LiveDefinitions live;
  const std::optional<Segment> engine = find_engine(memory);
  if (!engine) return live;
  const EngineBlock block(memory, *engine);
  std::optional<std::vector<std::uint8_t>> file = saved_file(memory, block);
  if (!file) {
    live.found = LiveDefinitions::Found::too_large;
    return live;
  }
  live.found = LiveDefinitions::Found::definitions;
  live.text = key_file_text(*file);
  live.file = std::move(*file);
  return live;
}

int show_live_definitions() {
  try {
    const Shown shown = show_image(default_machine_path());
    if (!shown.definitions) return shown.status;
    const std::string& text = shown.definitions->text;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      say("cannot write the text to standard output");
      return kNothingChanged;
    }
    return 0;
  } catch (const HostError& error) {
    say(error.what());
    return kNoEngine;
  }
}

int edit_live_definitions() {
  try {
    return edit(default_machine_path());
  } catch (const HostError& error) {
    say(error.what());
    return unchanged(kNoEngine);
  }
}

}  // namespace farlim
