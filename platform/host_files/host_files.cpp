#include "platform/host_files/host_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <ctime>
#include <random>

#include "platform/host_error.h"
#include "platform/host_io.h"
#include "platform/signals/signals.h"

namespace farlim {
namespace {

std::string unique_suffix() {
  static std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += kLetters[generator() % (sizeof kLetters - 1)];
  return suffix;
}

// Hidden and longer than any FCB name, so that open never finds it.
std::string temporary_prefix(const std::string& final_name) {
  return "." + final_name + ".farlim-";
}
std::string temporary_name(const std::string& final_name) {
  return temporary_prefix(final_name) + unique_suffix();
}

// A temporary younger than this is never taken for abandoned, locked or not. The lock already
// keeps every temporary still being written; the age covers the instant between a named
// temporary's create and its lock, which a preempted writer can stretch to a second or so on a
// loaded machine. A save killed by a user is saved again long after ten seconds.
constexpr std::time_t kAbandonedAfterSeconds = 10;

// The writer's lock on its temporary, held until the temporary is in place. A remover that
// holds it for an instant, to see whether it is abandoned, is waited for. Where the host has no
// locks, the remover gets none either, and no temporary is ever taken for abandoned.
void lock_temporary(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Whether no writer holds the temporary: taken without waiting, as a remover takes it.
bool lock_abandoned(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool is_old(const struct stat& status) {
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - status.st_mtim.tv_sec > kAbandonedAfterSeconds;
}

// fsync, unless this process's tuning has turned syncs off.
int sync_file(int fd) {
  HostFileTuning& tuning = host_file_tuning();
  if (!tuning.sync) return 0;
  ++tuning.syncs;
  return fsync(fd);
}

void sync_directory(const std::filesystem::path& directory) {
  if (!host_file_tuning().sync) return;
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  sync_file(fd);  // the rename is done; a directory that cannot sync changes nothing for the caller
  ::close(fd);
}


// As many links as the kernel follows in one path before it answers ELOOP.
constexpr int kMostLinksFollowed = 40;

}  // namespace

HostFileTuning& host_file_tuning() {
  static HostFileTuning tuning;
  return tuning;
}

HostFileFaults& host_file_faults() {
  static HostFileFaults faults;
  return faults;
}

void stop_at_step(SaveStep wanted, SaveStep reached) {
  if (wanted != SaveStep::none && wanted == reached) std::raise(SIGSTOP);
}

void remove_abandoned_temporaries(const std::filesystem::path& directory,
                                  const std::string& final_name) {
  const std::string prefix = temporary_prefix(final_name);
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat status {};
    struct stat named {};
    // Still the same file under that name once it is locked: its writer may have put it in
    // place meanwhile.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && is_old(status) &&
        lock_abandoned(fd) && lstat(it->path().c_str(), &named) == 0 &&
        named.st_ino == status.st_ino && named.st_dev == status.st_dev)
      ::unlink(it->path().c_str());
    ::close(fd);
  }
}

TemporaryFile create_temporary_file(const std::filesystem::path& directory,
                                    const std::string& final_name, bool named) {
  if (!named) {
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // Putting it in place later goes through /proc; without /proc, take a named file.
      struct stat link {};
      const std::string proc = "/proc/self/fd/" + std::to_string(fd);
      if (lstat(proc.c_str(), &link) == 0) {
        lock_temporary(fd);
        return {fd, {}};
      }
      ::close(fd);
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = temporary_name(final_name);
    const int fd = ::open((directory / name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
    if (fd < 0) continue;
    lock_temporary(fd);
    // A remover that took it for abandoned before the lock (a writer stopped that long) has
    // removed it: take another.
    struct stat status {};
    if (fstat(fd, &status) == 0 && status.st_nlink > 0) return {fd, name};
    ::close(fd);
  }
  return {};
}

bool put_temporary_in_place(TemporaryFile& file, const std::filesystem::path& directory,
                            const std::string& final_name, int signal_while_placing,
                            SaveStep stop_at) {
  const int fd = file.fd;
  file.fd = -1;
  bool placed = sync_file(fd) == 0;
  if (placed) stop_at_step(stop_at, SaveStep::synced);
  if (placed && file.name.empty()) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100 && file.name.empty(); ++attempt) {
      const std::string name = temporary_name(final_name);
      if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, (directory / name).c_str(), AT_SYMLINK_FOLLOW) ==
          0)
        file.name = name;
      else if (errno != EEXIST)
        break;
    }
    placed = !file.name.empty();
  }
  if (placed) stop_at_step(stop_at, SaveStep::named);
  if (placed && signal_while_placing != 0) std::raise(signal_while_placing);
  // Renamed while the descriptor, and with it the lock, is held: no remover takes the file for
  // abandoned before it is in place.
  if (placed && ::rename((directory / file.name).c_str(), (directory / final_name).c_str()) != 0)
    placed = false;
  const int error = errno;
  // After the sync a close has nothing left to lose, so its answer changes nothing.
  ::close(fd);
  errno = error;
  if (!placed) return false;
  file.name.clear();
  sync_directory(directory);
  stop_at_step(stop_at, SaveStep::placed);
  return true;
}

std::optional<std::filesystem::path> save_destination(const std::filesystem::path& path) {
  std::filesystem::path destination = path;
  for (int link = 0; link < kMostLinksFollowed; ++link) {
    struct stat status {};
    if (::lstat(destination.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
      return destination;  // a name that cannot be looked at fails, with its cause, when used
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(destination, error);
    if (error) {
      errno = error.value();
      return std::nullopt;
    }
    destination = target.is_absolute() ? target : destination.parent_path() / target;
  }
  errno = ELOOP;
  return std::nullopt;
}

void discard_temporary_file(TemporaryFile& file, const std::filesystem::path& directory) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  if (!file.name.empty()) ::unlink((directory / file.name).c_str());
  file.name.clear();
}

HostFileRead read_host_file(const std::filesystem::path& path, std::size_t max_bytes) {
  HostFileRead read;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    read.error = cause(errno);
    return read;
  }
  struct stat status {};
  const bool known = fstat(fd, &status) == 0;
  if (known && S_ISDIR(status.st_mode)) {
    ::close(fd);
    read.error = cause(EISDIR);
    return read;
  }
  if (known && S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) > max_bytes) {
    ::close(fd);
    read.too_large = true;
    read.error = "larger than " + std::to_string(max_bytes) + " bytes";
    return read;
  }
  // Read one byte past the cap: a pipe or a growing file shows its excess that way. A regular
  // file's size tells how much room its bytes need; anything else gets room as its bytes come.
  const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  const bool sized = known && S_ISREG(status.st_mode) && status.st_size > 0;
  const std::size_t expected = sized ? static_cast<std::size_t>(status.st_size) + 1 : 4096;
  std::string bytes;
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got == limit) break;
      bytes.resize(std::min(limit, std::max(expected, got * 2)));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      read.error = cause(errno);
      ::close(fd);
      return read;
    }
  }
  ::close(fd);
  if (got > max_bytes) {
    read.too_large = true;
    read.error = "larger than " + std::to_string(max_bytes) + " bytes";
    return read;
  }
  bytes.resize(got);
  read.bytes = std::move(bytes);
  return read;
}

bool take_mode(int fd, mode_t mode, bool fault) {
  if (fault) {
    errno = EPERM;
    return false;
  }
  return fchmod(fd, mode & 07777) == 0;
}

bool write_file_in_place(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = cause(errno);
    return false;
  }
  int failure = write_fully(fd, bytes) ? 0 : errno;
  // A file system that writes back only at close (NFS) reports a full disk there.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) error = cause(failure);
  return failure == 0;
}

bool write_host_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                     std::string& error) {
  const auto destination = save_destination(path);
  if (!destination) {
    error = cause(errno);
    return false;
  }
  const std::filesystem::path directory =
      destination->has_parent_path() ? destination->parent_path() : ".";
  const std::string final_name = destination->filename().string();
  if (final_name.empty() || final_name == "." || final_name == "..") {
    error = "not a file name";
    return false;
  }
  struct stat old {};
  const bool replaces = ::stat(destination->c_str(), &old) == 0;
  if (replaces && !S_ISREG(old.st_mode)) {
    error = "not a regular file";
    return false;
  }
  remove_abandoned_temporaries(directory, final_name);
  TemporaryFile file = create_temporary_file(directory, final_name);
  if (file.fd < 0) {
    error = cause(errno);
    return false;
  }
  // The new file keeps the old one's mode.
  if (replaces && !take_mode(file.fd, old.st_mode, host_file_faults().mode_change.strikes())) {
    error = "cannot keep the mode of the file it replaces: " + cause(errno);
    discard_temporary_file(file, directory);
    return false;
  }
  if (!write_fully(file.fd, bytes)) {
    error = cause(errno);
    discard_temporary_file(file, directory);
    return false;
  }
  // No signal ends the process half-way: the file is in place, or its temporary gone.
  SignalsHeld held;
  errno = 0;
  const bool placed = put_temporary_in_place(file, directory, final_name);
  if (!placed) error = cause(errno != 0 ? errno : EIO);
  discard_temporary_file(file, directory);
  return placed;
}

}  // namespace farlim
