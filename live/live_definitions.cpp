#include "live/live_definitions.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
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
#include "platform/signals/signals.h"

namespace farlim {
namespace {

constexpr int kNothingChanged = 1;
constexpr int kNoEngine = 2;

// What farlim1 says on a machine without the engine.
constexpr std::string_view kNotLoaded = "FARLIM not loaded - execution terminated";

// A message as farlim-keys writes it to standard error, a line.
std::string said(std::string_view message) {
  return "farlim-keys: " + std::string(message) + "\n";
}
void say(std::string_view message) { std::fputs(said(message).c_str(), stderr); }

int unchanged(int status = kNothingChanged) {
  say("the definitions are unchanged");
  return status;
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
  const int first_row =
      (load_dialog.hint ? load_dialog.hint->start_row : load_dialog.prompt.start_row) + 1;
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

// An edit goes by steps: the editor's run and the load do their work and name the step that
// follows; the questions lead on by the user's answer, as kQuestions says.
enum class Step { edit, load, edit_again, try_again, replace_anyway, give_up, end };

struct Question {
  Step step;
  std::string_view asks;
  Step on_yes;
  Step on_no;  // also for the end of input, and where no terminal can be asked
};
constexpr Question kQuestions[] = {
    // After a text with errors, or a load that the control program refused.
    {Step::edit_again, "Edit again? [y/n]", Step::edit, Step::give_up},
    // After a farlim1 held the image.
    {Step::try_again, "Try again? [y/n]", Step::load, Step::give_up},
    // After the definitions changed while the user edited: yes loads over the change.
    {Step::replace_anyway, "Replace them anyway? [y/n]", Step::load, Step::give_up},
};

class Edit {
 public:
  Edit(std::string machine_path, LiveDefinitions loaded)
      : machine_path_(std::move(machine_path)), base_(std::move(loaded)), scratch_(base_.text) {}

  int run() {
    for (Step step = Step::edit; step != Step::end;) step = take(step);
    return status_;
  }

 private:
  const std::string& path() const { return scratch_.text_path(); }

  Step take(Step step) {
    switch (step) {
      case Step::edit: return edit();
      case Step::load: return load();
      case Step::give_up: return give_up(kNothingChanged);
      case Step::edit_again:
      case Step::try_again:
      case Step::replace_anyway: return ask(step);
      case Step::end: break;
    }
    return Step::end;
  }

  // Runs the editor on the text and compiles what it leaves there.
  Step edit() {
    const EditorEnd editor = run_editor(path());
    ++editor_runs_;
    if (!editor.ok) {
      say("the editor (" + chosen_editor() + ") failed: " + editor.failure);
      // The first run was on the live text: a failed editor leaves nothing of the user's. A later
      // one was opened on the user's own text, which it did not take away.
      const Step ended = editor_runs_ > 1 ? give_up(kNothingChanged) : end(unchanged());
      // Ended by the user's interrupt: the edit ends by it too, as the editor did.
      if (editor.interrupted_by != 0) scratch_.end_by(editor.interrupted_by);
      return ended;
    }
    const HostFileRead read = read_host_file(path(), kLargestKeyText);
    if (!read.bytes) {
      say(path() + ": cannot read: " + (read.too_large ? "larger than 16 MB" : read.error));
      return Step::give_up;
    }
    if (*read.bytes == base_.text) {
      say("no changes made");
      return end(unchanged(0));
    }
    scratch_.keep_text_on_signal(kept_notice());  // from here on the text is the user's
    CompiledKeyText compiled = compile_key_text_of(path(), *read.bytes);
    std::fputs(compiled.diagnostics.c_str(), stderr);
    if (!compiled.file) return Step::edit_again;
    if (*compiled.file == base_.file) {
      say("no changes made to the definitions");
      return end(unchanged(0));
    }
    file_ = std::move(*compiled.file);
    return Step::load;
  }

  // Puts the compiled text live, unless the area changed since the edit began.
  Step load() {
    LoadOutcome outcome;
    try {
      SignalsHeld held;  // a signal during the load keeps the text only when it is not loaded
      outcome = load_unless_changed(base_, file_, scratch_, machine_path_);
      if (outcome.loaded == Loaded::loaded) scratch_.keep_text_on_signal({});
    } catch (const MachineBusy& busy) {
      say(busy.what());
      return Step::try_again;
    } catch (const HostError& error) {
      say(error.what());
      return give_up(kNoEngine);
    }
    switch (outcome.loaded) {
      case Loaded::loaded:
        say("the new definitions are loaded");
        return end(0);
      case Loaded::not_loaded:
        say(kNotLoaded);
        return give_up(kNoEngine);
      case Loaded::changed:
        say("The definitions changed while you were editing.");
        base_ = std::move(outcome.now);  // what a load asked for again is to find there
        return Step::replace_anyway;
      case Loaded::refused:
        say("the load was refused: " + outcome.refusal);
        return Step::edit_again;
    }
    return end(kNothingChanged);  // not reached
  }

  // Asks the step's question; the answer leads on as kQuestions says.
  static Step ask(Step step) {
    const Question& question = *std::find_if(std::begin(kQuestions), std::end(kQuestions),
                                             [step](const Question& q) { return q.step == step; });
    return ask_yes_no(question.asks) == Answer::yes ? question.on_yes : question.on_no;
  }

  // An edit is never thrown away: a text that nothing loaded is kept where the editor wrote it,
  // and named, unless it is the text of what the area holds.
  Step give_up(int status) {
    if (!holds_an_edit()) return end(unchanged(status));
    scratch_.keep_text();
    std::fputs(kept_notice().c_str(), stderr);
    return end(status);
  }
  std::string kept_notice() const {
    return said("your edit is kept in " + path()) + said("the definitions are unchanged");
  }
  bool holds_an_edit() const {
    const HostFileRead read = read_host_file(path(), kLargestKeyText);
    if (read.bytes) return *read.bytes != base_.text;
    std::error_code error;
    return std::filesystem::exists(path(), error);  // unreadable, or too large: the user's still
  }

  Step end(int status) {
    status_ = status;
    return Step::end;
  }

  std::string machine_path_;
  LiveDefinitions base_;  // what the area holds, as far as the edit knows
  EditScratch scratch_;
  std::vector<std::uint8_t> file_;  // the edited text compiled, for the load
  int editor_runs_ = 0;
  int status_ = 0;
};

int edit(const std::string& machine_path) {
  Shown shown = show_image(machine_path);
  if (!shown.definitions) return shown.status;
  return Edit(machine_path, std::move(*shown.definitions)).run();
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

LiveText live_definitions_text() {
  try {
    Shown shown = show_image(default_machine_path());
    if (!shown.definitions) return {std::nullopt, shown.status};
    return {std::move(shown.definitions->text), 0};
  } catch (const HostError& error) {
    say(error.what());
    return {std::nullopt, kNoEngine};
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
