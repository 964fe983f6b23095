// What an edit of the live definitions needs of the host: its temporary files, the user's
// editor, a yes-or-no question on the terminal, and signals that never leave a temporary behind.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace farlim {

// The temporaries of one edit, made under TMPDIR (else /tmp): the text that the editor opens
// (mode 0600) and a private directory (0700) that a load reads its file from. While they exist,
// SIGINT, SIGTERM and SIGHUP remove them (the text stays once it holds an edit: see
// keep_text_on_signal) and end the process by the same signal, passing it on to the editor when
// one runs (SIGINT and SIGQUIT are the editor's alone while it runs: see run_editor). A signal
// that was ignored when the program started (nohup) stays ignored, for the editor too. One at a
// time.
class EditScratch {
 public:
  // Throws HostError when a temporary cannot be made.
  explicit EditScratch(std::string_view text);
  ~EditScratch();  // every temporary removed, the signals as they were
  EditScratch(const EditScratch&) = delete;
  EditScratch& operator=(const EditScratch&) = delete;

  const std::string& text_path() const { return text_path_; }
  // The directory that holds the file to load, and that file's name in it (a DOS name).
  const std::string& load_directory() const { return load_directory_; }
  static constexpr std::string_view kLoadFileName = "EDITED.KDF";
  // Writes the file to load; false with error set when the host refuses.
  bool write_load_file(std::span<const std::uint8_t> bytes, std::string& error);
  void remove_load_file();
  // The text outlives the edit: no way out removes it any more (the directory still goes).
  void keep_text();
  // While notice is not empty, the text holds an edit of the user's that nothing has loaded: a
  // signal that ends the process keeps it, as keep_text does, and writes notice to standard
  // error.
  void keep_text_on_signal(std::string_view notice);
  // Removes the temporaries and ends the process by the signal, as that signal arriving would.
  [[noreturn]] void end_by(int signal_number);

 private:
  void release() noexcept;

  std::string text_path_;
  std::string load_directory_;
  std::string load_path_;
};

// How the editor ended: ok when it exited 0; otherwise what went wrong, for a message.
struct EditorEnd {
  bool ok = false;
  std::string failure;  // "exit status 1", "ended by signal 9"
  // The interrupt or quit signal that ended the editor, else 0: the user's, from the terminal,
  // which is to end the edit too (EditScratch::end_by).
  int interrupted_by = 0;
};

// The editor the user chose: VISUAL, else EDITOR, else vi.
std::string chosen_editor();
// Runs the chosen editor on file as the shells do (`/bin/sh -c 'exec EDITOR "$1"' sh FILE`, so
// that "code -w" works and the file name is never parsed; exec, so that the process signalled is
// the editor itself), on this process's standard input, output and error, and waits for it.
// Expects an EditScratch, whose SIGTERM and SIGHUP end the editor too. SIGINT and SIGQUIT are
// ignored meanwhile, as git ignores them: from the terminal they reach the editor as well, and
// the editor decides whether they end it.
EditorEnd run_editor(const std::string& file);

enum class Answer { yes, no, no_terminal };
// Asks on standard error and reads a line from standard input, when that is a terminal; asks
// again until the answer begins with y or n. The end of input is no.
Answer ask_yes_no(std::string_view question);

// /dev/null opened for reading and writing, for a run that is to read no key and show nothing.
class NullDevice {
 public:
  NullDevice();  // throws HostError when it cannot be opened
  ~NullDevice();
  NullDevice(const NullDevice&) = delete;
  NullDevice& operator=(const NullDevice&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace farlim
