// The two presenters: the live terminal and the text written when the run ends.
#include <sys/ioctl.h>

#include <string>

#include "platform/host_io.h"
#include "platform/terminal/presenter.h"
#include "platform/terminal/screen_renderer.h"

namespace farlim {
namespace {

// Each presenter writes all it draws, waiting while a non-blocking terminal is full, and gives
// up when the output is gone (a hung-up terminal, a closed pipe): the run goes on and ends as
// it would.
class TextPresenter final : public Presenter {
 public:
  explicit TextPresenter(int fd) : fd_(fd) {}
  void show(const ScreenImage&) override {}
  void finish(const ScreenImage& screen) override { write_fully(fd_, screen_text(screen, "\n")); }

 private:
  int fd_;
};

class TerminalPresenter final : public Presenter {
 public:
  explicit TerminalPresenter(int fd) : fd_(fd) {}
  void show(const ScreenImage& screen) override { write_fully(fd_, renderer_.draw(screen, size())); }
  void finish(const ScreenImage& screen) override {
    write_fully(fd_, renderer_.finish(screen, size()));
  }

 private:
  // Asked at every drawing, so that a resize is seen by the next one. A terminal that does not
  // tell its size is taken to be large enough.
  TerminalSize size() const {
    winsize window{};
    if (::ioctl(fd_, TIOCGWINSZ, &window) != 0 || window.ws_col == 0 || window.ws_row == 0)
      return TerminalSize{};
    return TerminalSize{window.ws_col, window.ws_row};
  }

  int fd_;
  ScreenRenderer renderer_;
};

}  // namespace

std::unique_ptr<Presenter> make_text_presenter(int output_fd) {
  return std::make_unique<TextPresenter>(output_fd);
}

std::unique_ptr<Presenter> make_terminal_presenter(int output_fd) {
  return std::make_unique<TerminalPresenter>(output_fd);
}

}  // namespace farlim
