// What save, load and merge share to get their file: request_mode, the file control block in
// the engine's PSP, the one-line dialog with its 14-character field, and the error loop.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "console/console_primitives.h"
#include "console/screen_lists.h"
#include "engine/engine_block.h"
#include "platform/pc/fcb_view.h"
#include "platform/platform.h"

namespace farlim {

// What the driver hands save, load and merge: whether the FCB already names the file from the
// command line. Any value but the two command-line ones is interactive: the dialog comes first.
enum class RequestMode : std::uint16_t {
  interactive = 0x0000,
  command_line = 0xFFFF,
  command_line_replace = 0xFFFE,  // merge only: as command_line, replacing duplicates
};

inline constexpr int kFileNameFieldLength = 14;
using FileNameField = std::array<char, kFileNameFieldLength>;

// One operation's dialog state; it lasts for the run.
struct DialogState {
  FileNameField field = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  std::uint8_t dialog_shown = 0;  // FFh once an error screen of the operation was painted
};

// The per-run dialog state of the three operations.
struct FileOperations {
  DialogState save;
  DialogState load;
  DialogState merge;
};

// Where an operation's dialog screen puts its prompt, field and hint.
struct DialogLayout {
  ScreenEntry prompt;
  CursorPosition field_start;
  std::optional<ScreenEntry> hint;
  bool honours_stop;  // load and merge: "stop" returns
};

extern const DialogLayout save_dialog;
extern const DialogLayout load_dialog;
extern const DialogLayout merge_dialog;

enum class Naming { named, stopped };

// The close error that save, load and merge show alike, under their dialogs.
inline constexpr ScreenEntry close_error_screen[] = {
    entry(20, 20, kTextAttribute, "CLOSE ERROR")};

// The shared steps, bound to one operation's layout and state and to the FCB at offset 5Ch of
// the engine's PSP.
class FileDialog {
 public:
  FileDialog(Platform& platform, const EngineBlock& block, const DialogLayout& layout,
             DialogState& state);

  Segment fcb_segment() const { return fcb_segment_; }
  Offset fcb_offset() const { return kEngineFcbOffset; }
  FcbView fcb() const { return FcbView(platform_, fcb_segment_, kEngineFcbOffset); }

  // Interactive mode: drive byte 0, a cleared screen with the dialog, then the naming steps.
  Naming begin();
  // Any mode, after a failure: dialog_shown, the dialog, the error screen, the naming steps.
  Naming error_entry(ScreenList error_screen);
  // The painting of Error entry without the naming steps, for failures that wait for a key.
  void show_error(ScreenList error_screen);
  // On the command-line success path: a cleared screen and a new line once a dialog was shown.
  void command_line_finish();
  // The dialog screen (prompt, field with its current text, hint) over what is on the screen.
  void paint_dialog();

 private:
  Naming naming_steps();

  Platform& platform_;
  Segment fcb_segment_;
  const DialogLayout& layout_;
  DialogState& state_;
};

// Record size 1, so that a record number is a byte offset, and the random record number at
// file_offset: where the next block transfer through the FCB starts.
void set_transfer_position(FcbView fcb, std::uint16_t file_offset);

}  // namespace farlim
