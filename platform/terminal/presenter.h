// How the video page reaches the user: live on a terminal, or as text when the run ends.
#pragma once

#include <memory>

#include "platform/pc/text_screen.h"

namespace farlim {

// Shows the video page to the user. The host calls show() whenever the program waits for a key,
// and finish() once when the run ends (any way).
class Presenter {
 public:
  virtual ~Presenter() = default;
  virtual void show(const ScreenImage& screen) = 0;
  virtual void finish(const ScreenImage& screen) = 0;
};

// Not a terminal: finish() writes rows 0 to the last non-blank row, each without trailing blanks,
// as UTF-8 with a new line after each; show() does nothing.
std::unique_ptr<Presenter> make_text_presenter(int output_fd);
// A terminal: each show() sends only what changed; finish() leaves the last drawing on the
// terminal with the cursor on the line below it.
std::unique_ptr<Presenter> make_terminal_presenter(int output_fd);

}  // namespace farlim
