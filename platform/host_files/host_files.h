// Whole host files for the tools that work on files outside the machine: a read with a size
// cap, and a write that puts a complete file in place in one step or leaves the old one.
// Also the temporary-file machinery that DOS's create shares with it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace farlim {

struct HostFileRead {
  std::optional<std::string> bytes;  // none on failure
  bool too_large = false;            // the file holds more than the cap allowed
  std::string error;                 // the cause of a failure, for a message
};

// A fault switch as SQLite has them: it counts the calls of one kind and fails the Nth from
// when it was set (1: the next), once.
class FaultCountdown {
 public:
  void fail_call(int n) { remaining_ = n; }
  // Counts a call; true for the one that is to fail.
  bool strikes() { return remaining_ > 0 && --remaining_ == 0; }

 private:
  int remaining_ = 0;
};

// Switches for failures of write_host_file that real means cannot cause on demand.
struct HostFileFaults {
  // The new file taking the mode of the file it replaces: fails with EPERM.
  FaultCountdown mode_change;
};
// The switches of this process, whose every write_host_file they act on; for tests.
HostFileFaults& host_file_faults();

// What a save does that costs much and that a caller may do without where nothing outlives the
// process (the fuzz targets' drives). Every program keeps the defaults.
struct HostFileTuning {
  bool sync = true;         // a saved file and its directory are synced before the save succeeds
  std::uint64_t syncs = 0;  // the syncs asked of the host so far, for tests
};
// The tuning of this process, for all of its saves.
HostFileTuning& host_file_tuning();

// Reads the whole file at path, refusing one of more than max_bytes without reading it all.
HostFileRead read_host_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes bytes to path atomically: a temporary file in the same directory, synced, then renamed
// over path (over the file a symbolic link at path leads to, in that file's directory). On
// failure the old file stays as it was, no temporary is left, and error says why.
bool write_host_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                     std::string& error);

// Writes bytes to path as it stands (created, or emptied first; a device or a pipe as well), for
// output that needs no atomic replace. On failure error says why; what was written stays.
bool write_file_in_place(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         std::string& error);

// Gives a new file the permission bits of the file it replaces; false with errno set when the
// host refuses, or when `fault` makes it fail as the host would (EPERM).
bool take_mode(int fd, mode_t mode, bool fault);

// Where a save of path puts its file: path itself, or for a symbolic link the file that it leads
// to, through every link (that file need not exist yet). So the link stays and the file it names
// gets the new content, as editors save, and the temporary goes beside that file, on its file
// system. None, with errno set, when the links cannot be followed (a loop, say).
std::optional<std::filesystem::path> save_destination(const std::filesystem::path& path);

// The steps of a save at which a test can stop the process, to kill it there.
enum class SaveStep {
  none,
  written,  // a block write of a created file has just been made
  closing,  // close of a created file has begun: every write is done
  synced,   // its content is on the disk, not yet under any name
  named,    // it has a temporary name, and the rename comes next
  placed,   // it is in place under its final name
};

// The process stops itself (SIGSTOP) when a save that was asked to stop at `wanted` reaches it.
void stop_at_step(SaveStep wanted, SaveStep reached);

// A file being written before it has its final name: unnamed (O_TMPFILE) where the host
// allows it, so that nothing of it outlives the process; otherwise under a hidden name.
struct TemporaryFile {
  int fd = -1;
  std::string name;  // empty while the file has no name
};

// A new temporary file in directory for a file to be called final_name; fd -1 on failure.
// `named` asks for a named file even where an unnamed one is possible.
TemporaryFile create_temporary_file(const std::filesystem::path& directory,
                                    const std::string& final_name, bool named = false);
// Syncs the file and renames it over final_name while its descriptor (and lock) is held, closes
// it, then syncs the directory. The descriptor is closed either way; on failure a named
// temporary is still there for discard.
// signal_while_placing is raised just before the rename (0: none), for tests.
bool put_temporary_in_place(TemporaryFile& file, const std::filesystem::path& directory,
                            const std::string& final_name, int signal_while_placing = 0,
                            SaveStep stop_at = SaveStep::none);
// Removes the named temporaries of final_name that no writer holds any more: what a process
// killed between naming its temporary and putting it in place left behind. A writer holds a
// lock on its temporary from its create until it is in place, so one still being written stays,
// and so does every temporary written in the last ten seconds, locked or not.
void remove_abandoned_temporaries(const std::filesystem::path& directory,
                                  const std::string& final_name);
// Closes the descriptor and removes a named temporary that was not put in place.
void discard_temporary_file(TemporaryFile& file, const std::filesystem::path& directory);

}  // namespace farlim
