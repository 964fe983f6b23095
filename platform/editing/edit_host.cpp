/*
 * Keeps the temporaries of one edit, runs the user's editor on them and asks the user questions,
 * so that a signal ending the process cleans up first. The paths and the editor's process id are
 * held twice: as strings in EditScratch for normal use, and in fixed buffers that the signal
 * handler can read. Whoever changes those buffers holds the signals meanwhile. An EditScratch
 * comes first, since it installs the handler that run_editor relies on to pass a signal on to the
 * editor.
 */
#include "platform/editing/edit_host.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/host_error.h"
#include "platform/host_io.h"
#include "platform/host_files/host_files.h"
#include "platform/signals/signals.h"

namespace farlim {
namespace {

// What the signal handler works with: fixed buffers, since it may not allocate.
struct Temporaries {
  // In each of the three paths an empty string means there is nothing to remove.
  char text[PATH_MAX] = {};
  char load_file[PATH_MAX] = {};
  char directory[PATH_MAX] = {};
  char kept_notice[PATH_MAX + 128] = {};  // written when a signal keeps the text
  std::size_t kept_notice_length = 0;     // 0: a signal removes the text
  volatile sig_atomic_t editor = 0;       // the running editor's process id, or 0
  bool active = false;
};
Temporaries temporaries;
// The ending signals of the process while the temporaries exist.
std::optional<EndAtOnce> ending_signals;

void remove_temporaries() noexcept {
  // The file goes before its directory, because rmdir fails on a directory that is not empty.
  if (temporaries.load_file[0]) ::unlink(temporaries.load_file);
  if (temporaries.directory[0]) ::rmdir(temporaries.directory);
  if (temporaries.text[0]) ::unlink(temporaries.text);
}

// Before a signal ends the process: the notice of a text kept, the rest of the temporaries gone.
void before_the_end(int signal_number) noexcept {
  // The editor gets the signal too, so that it ends with the edit it serves.
  if (const pid_t editor = temporaries.editor; editor > 0) ::kill(editor, signal_number);
  if (temporaries.kept_notice_length != 0) {
    // An emptied path makes remove_temporaries pass over the text, so the file stays.
    temporaries.text[0] = '\0';
    write_fully(2, std::string_view(temporaries.kept_notice, temporaries.kept_notice_length));
  }
  remove_temporaries();
}

// Copies a path into one of the handler's buffers with the signals held, so that the handler
// never sees half of it.
void keep_path(char (&buffer)[PATH_MAX], const std::string& path) {
  SignalsHeld held;
  const std::size_t length = std::min<std::size_t>(path.size(), PATH_MAX - 1);
  std::memcpy(buffer, path.data(), length);
  buffer[length] = '\0';
}

std::string temporary_directory() {
  const char* directory = std::getenv("TMPDIR");
  return directory && *directory ? directory : "/tmp";
}


}  // namespace

EditScratch::EditScratch(std::string_view text) {
  if (temporaries.active) throw HostError("an edit is already in progress");
  {
    SignalsHeld held;
    temporaries = Temporaries{};
    temporaries.active = true;
    ending_signals.emplace(before_the_end);
  }
  const std::string directory = temporary_directory();
  std::string pattern = directory + "/farlim-keys-XXXXXX.keys";
  // The 5 is the length of ".keys", which follows the six X's; the call writes the name it chose
  // back into pattern.
  const int fd = ::mkostemps(pattern.data(), 5, O_CLOEXEC);
  if (fd < 0) {
    // Saved first, as the system calls in release may overwrite errno.
    const int error = errno;
    release();
    throw HostError("cannot make a temporary file in " + directory + ": " + cause(error));
  }
  text_path_ = pattern;
  keep_path(temporaries.text, text_path_);
  const bool written =
      ::fchmod(fd, 0600) == 0 &&
      write_fully(fd, text);
  // Kept before close, which may set errno itself; when both fail, the write's cause is the one
  // reported.
  const int write_error = errno;
  if (::close(fd) != 0 || !written) {
    const int error = written ? errno : write_error;
    // A constructor that throws gets no destructor call, so each failure here has to release by
    // itself.
    release();
    throw HostError("cannot write the temporary file " + pattern + ": " + cause(error));
  }
  std::string directory_pattern = directory + "/farlim-keys-XXXXXX";
  if (!::mkdtemp(directory_pattern.data())) {
    const int error = errno;
    release();
    throw HostError("cannot make a temporary directory in " + directory + ": " + cause(error));
  }
  load_directory_ = directory_pattern;
  keep_path(temporaries.directory, load_directory_);
  load_path_ = load_directory_ + "/" + std::string(kLoadFileName);
  // Registered before the file exists: until write_load_file makes it, the unlink merely fails.
  keep_path(temporaries.load_file, load_path_);
}

EditScratch::~EditScratch() { release(); }

void EditScratch::release() noexcept {
  if (!temporaries.active) return;
  SignalsHeld held;
  // Removal comes while the signals are held and before the handler is given up, so no signal can
  // end the process with half of the temporaries left.
  remove_temporaries();
  ending_signals.reset();
  temporaries.text[0] = temporaries.load_file[0] = temporaries.directory[0] = '\0';
  temporaries.kept_notice_length = 0;
  temporaries.active = false;
}

bool EditScratch::write_load_file(std::span<const std::uint8_t> bytes, std::string& error) {
  const int fd = ::open(load_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = cause(errno);
    return false;
  }
  const bool written = write_fully(fd, bytes);
  const int write_error = errno;
  if (::close(fd) != 0 || !written) {
    error = cause(written ? errno : write_error);
    // A load file written only in part is removed, so a failure leaves none behind.
    remove_load_file();
    return false;
  }
  return true;
}

void EditScratch::remove_load_file() { ::unlink(load_path_.c_str()); }

void EditScratch::keep_text() {
  SignalsHeld held;
  temporaries.text[0] = '\0';
  temporaries.kept_notice_length = 0;  // kept already, and said so by the caller
}

void EditScratch::keep_text_on_signal(std::string_view notice) {
  SignalsHeld held;
  const std::size_t length = std::min(notice.size(), sizeof temporaries.kept_notice);
  std::copy_n(notice.begin(), length, temporaries.kept_notice);
  // An empty notice gives length 0, which makes a signal remove the text again.
  temporaries.kept_notice_length = length;
}

void EditScratch::end_by(int signal_number) {
  before_the_end(signal_number);
  end_by_signal(signal_number);
}

std::string chosen_editor() {
  for (const char* name : {"VISUAL", "EDITOR"})
    if (const char* editor = std::getenv(name); editor && *editor) return editor;
  return "vi";
}

EditorEnd run_editor(const std::string& file) {
  // Built before the fork, so that the child allocates nothing for it between fork and exec.
  const std::string command = "exec " + chosen_editor() + " \"$1\"";
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), "sh", file.c_str(), nullptr};
  pid_t child;
  std::optional<InterruptsIgnored> interrupts_ignored;
  {
    SignalsHeld held;  // the handler learns of the editor before any signal can come
    child = ::fork();
    if (child == 0) {
      // If execv fails, _exit skips the destructors and exit handlers copied from the parent,
      // which would remove its temporaries; the parent then reports "exit status 127".
      reset_signals_for_child(Child::same_job);
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    if (child > 0) {
      temporaries.editor = child;
      // Set after the fork and in the parent alone, so the editor does not inherit the ignoring.
      interrupts_ignored.emplace();
    }
  }
  if (child < 0) return {false, "cannot be started: " + cause(errno)};
  int status = 0;
  // Without the retry, an interrupted wait would leave status at 0 and a running editor would
  // count as having exited 0.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  {
    SignalsHeld held;
    // Once the editor has been waited for, its id may go to another process, which the handler
    // must not signal.
    temporaries.editor = 0;
    interrupts_ignored.reset();
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, {}};
  if (WIFEXITED(status)) return {false, "exit status " + std::to_string(WEXITSTATUS(status))};
  const int signal_number = WTERMSIG(status);
  // An editor ended by SIGINT gives "ended by signal 2" and interrupted_by 2; one ended by SIGKILL
  // gives "ended by signal 9" and 0.
  const bool interrupted = signal_number == SIGINT || signal_number == SIGQUIT;
  return {false, "ended by signal " + std::to_string(signal_number),
          interrupted ? signal_number : 0};
}

Answer ask_yes_no(std::string_view question) {
  if (::isatty(0) != 1) return Answer::no_terminal;
  for (;;) {
    const std::string prompt = std::string(question) + " ";
    write_fully(2, prompt);
    std::string line;
    char byte = 0;
    ssize_t got = 0;
    while ((got = ::read(0, &byte, 1)) == 1 && byte != '\n') line += byte;
    // An interrupted read drops what was typed so far and asks again.
    if (got < 0 && errno == EINTR) continue;
    const std::size_t first = line.find_first_not_of(" \t");
    const char answer = first == std::string::npos ? '\0' : line[first];
    if (answer == 'y' || answer == 'Y') return Answer::yes;
    // The letter is tested before the end of input: "y" without a newline is still yes, while an
    // empty line asks again.
    if (answer == 'n' || answer == 'N' || got <= 0) return Answer::no;
  }
}

NullDevice::NullDevice() : fd_(::open("/dev/null", O_RDWR | O_CLOEXEC)) {
  if (fd_ < 0) throw HostError("/dev/null: " + cause(errno));
}

NullDevice::~NullDevice() { ::close(fd_); }

}  // namespace farlim
