// farlim-keys: key definition files turned into text and back, and checked; the engine's live
// definitions shown and edited as that text.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/key_file_check.h"
#include "files/key_file_format.h"
#include "files/key_text.h"
#include "live/live_definitions.h"
#include "platform/host_files/host_files.h"

namespace {

using namespace farlim;

// A file of 64 KB is read whole, for check to name its size; a larger one is refused unread.
constexpr std::size_t kKeyFileReadLimit = kLargestKeyFile + 1;

// Exit status for input that cannot be read or used, and for output that cannot be written. The
// command functions return these values and main passes them on, so they are what a calling script
// sees.
constexpr int kBadInput = 1;
constexpr int kUsageError = 2;

constexpr const char* kUsage =
    "usage: farlim-keys dump FILE            the text of a key definition file\n"
    "       farlim-keys compile TEXT -o FILE  the key definition file of a text\n"
    "       farlim-keys check FILE           whether FILE is laid out as save writes it\n"
    "       farlim-keys show                 the engine's live definitions as text\n"
    "       farlim-keys edit                 edit them in $VISUAL, $EDITOR or vi, and load the result\n"
    "       farlim-keys --version | --help\n"
    "Exit status 0 on success, 1 for bad input (nothing is written), 2 for a usage error.\n"
    "show and edit work on the machine image of FARLIM_MACHINE; both exit with 2 when it has no\n"
    "engine. edit loads a changed text only when it is valid and the definitions did not change\n"
    "meanwhile (on a terminal it asks); 0 when loaded or unchanged, 1 when nothing was loaded:\n"
    "an edited text that was not loaded is kept, and its name printed.\n"
    "The text form and the file layout: farlim-keys(5).\n"
    "\n"
    "Example:\n"
    "  $ farlim-keys show\n"
    "  F1 = \"ls -l\" CR\n"
    "  $ EDITOR=nano farlim-keys edit     # change F1 to \"ls -la\" CR, save, quit\n"
    "  farlim-keys: the new definitions are loaded\n";

// Returns the status instead of exiting, so that main can end with its result. Complaint and usage
// go to standard error, which keeps them out of a text redirected from standard output.
int usage_error(const char* complaint) {
  std::fprintf(stderr, "farlim-keys: %s\n%s", complaint, kUsage);
  return kUsageError;
}

// A failed read is reported here, so a caller that gets none only has to return its status.
std::optional<std::string> read_input(const std::string& path, std::size_t largest) {
  HostFileRead read = read_host_file(path, largest);
  if (!read.bytes) std::fprintf(stderr, "%s: cannot read: %s\n", path.c_str(), read.error.c_str());
  // The bytes are a member of a local object, not a local object themselves, so a plain return
  // would copy them; the move hands them over.
  return std::move(read.bytes);
}

// A key definition file's bytes, or none (reported) when it cannot even be read whole.
std::optional<std::vector<std::uint8_t>> read_key_file(const std::string& path) {
  HostFileRead read = read_host_file(path, kKeyFileReadLimit);
  // Tested before the missing bytes, so that a file over the limit gets this message, worded like
  // a breach, and not the general one. 10000h is 65536, the first offset past 64 KB.
  if (read.too_large) {
    std::fprintf(stderr, "%s: offset 10000h: the file is 64 KB or more\n", path.c_str());
    return std::nullopt;
  }
  if (!read.bytes) {
    std::fprintf(stderr, "%s: cannot read: %s\n", path.c_str(), read.error.c_str());
    return std::nullopt;
  }
  // The conversion makes each byte unsigned: one read as the char -1 becomes 255 (FFh).
  return std::vector<std::uint8_t>(read.bytes->begin(), read.bytes->end());
}

// The offset is padded to four hex digits, so 26 prints as 001Ah; a larger one than FFFFh would
// simply take more digits.
void report(const std::string& path, const KeyFileBreach& breach) {
  std::fprintf(stderr, "%s: offset %04Xh: %s\n", path.c_str(), static_cast<unsigned>(breach.offset),
               breach.message.c_str());
}

// The text on standard output, or bad input when it cannot all be written there.
int print(const std::string& text) {
  // fwrite may only fill the stream's buffer and succeed although the disk is full; the flush
  // brings such a failure out while it can still change the exit status.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "farlim-keys: cannot write the text to standard output\n");
    return kBadInput;
  }
  return 0;
}

int dump(const std::string& path) {
  const auto file = read_key_file(path);
  if (!file) return kBadInput;
  const auto breaches = check_key_file(*file);
  // Only breaches marked unreadable are printed, as they are the reason for refusing. A file with
  // other breaches alone is not reported here; check lists them all.
  if (!readable(breaches)) {
    for (const KeyFileBreach& breach : breaches)
      if (breach.unreadable) report(path, breach);
    return kBadInput;
  }
  return print(key_file_text(*file));
}

int show() {
  // The test is for the presence of a text, not its length: an empty text is printed and gives 0.
  // Without one, the status that came with it becomes the exit status.
  const LiveText live = live_definitions_text();
  return live.text ? print(*live.text) : live.status;
}

int check(const std::string& path) {
  const auto file = read_key_file(path);
  if (!file) return kBadInput;
  const auto breaches = check_key_file(*file);
  for (const KeyFileBreach& breach : breaches) report(path, breach);
  // Stricter than dump: a single breach of either sort gives 1.
  return breaches.empty() ? 0 : kBadInput;
}

int compile(const std::string& text_path, const std::string& file_path) {
  const auto text = read_input(text_path, kLargestKeyText);
  if (!text) return kBadInput;
  // The whole text is compiled before the output path is touched, so a text with errors leaves a
  // file already there as it was.
  const CompiledKeyText compiled = compile_key_text_of(text_path, *text);
  // Printed before the test for a file, so that diagnostics that come with a successful
  // compilation are shown too.
  std::fputs(compiled.diagnostics.c_str(), stderr);
  if (!compiled.file) return kBadInput;
  std::string error;
  if (!write_host_file(file_path, *compiled.file, error)) {
    std::fprintf(stderr, "%s: cannot write: %s\n", file_path.c_str(), error.c_str());
    return kBadInput;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return usage_error("no command");
  const std::string command = arguments[0];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("farlim-keys %s\n", FARLIM_VERSION);
    return 0;
  }
  if (command == "show" || command == "edit") {
    // The temporary string lives until the call has returned, so the pointer from c_str() stays
    // valid while the complaint is printed.
    if (arguments.size() != 1) return usage_error(("'" + command + "' takes no arguments").c_str());
    return command == "show" ? show() : edit_live_definitions();
  }
  if (command == "dump" || command == "check") {
    if (arguments.size() != 2) return usage_error(("'" + command + "' takes one FILE").c_str());
    return command == "dump" ? dump(arguments[1]) : check(arguments[1]);
  }
  if (command == "compile") {
    std::optional<std::string> text, output;
    // TEXT and -o FILE may come in either order. For "compile a.txt -o a.key", index 1 gives the
    // text, and index 2 takes a.key and moves i on to 3, which ends the loop. A second TEXT, a
    // second -o or a -o with nothing after it reaches the usage error.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
      if (arguments[i] == "-o" && i + 1 < arguments.size() && !output)
        output = arguments[++i];
      else if (arguments[i] != "-o" && !text)
        text = arguments[i];
      else
        return usage_error("'compile' takes one TEXT and -o FILE");
    }
    // The loop refuses what is too much; this refuses what is lacking, as in "compile a.txt",
    // which names no output.
    if (!text || !output) return usage_error("'compile' takes one TEXT and -o FILE");
    return compile(*text, *output);
  }
  return usage_error(("unknown command '" + command + "'").c_str());
}
