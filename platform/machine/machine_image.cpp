#include "platform/machine/machine_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "platform/machine/lock_wait.h"
#include "platform/machine/placement.h"
#include "platform/signals/signals.h"

namespace farlim {
namespace {


[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw HostError("machine image " + path + ": " + why);
}

std::string wrong_size(off_t size) {
  return "size is " + std::to_string(size) + " bytes, a machine image has " +
         std::to_string(pc::kImageBytes);
}

// Every block of the image is allocated before the run uses it: a write into a hole of a sparse
// image on a full disk would otherwise kill the run half-way (SIGBUS). A file system that cannot
// allocate ahead is used as it is.
bool allocate_blocks(int fd) {
  int result;
  do result = fallocate(fd, 0, 0, pc::kImageBytes);
  while (result != 0 && errno == EINTR);
  return result == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
}

// A PC just switched on: zeroed memory with the BIOS keyboard service in interrupt 16h.
bool lay_fresh_machine(int fd) {
  if (ftruncate(fd, pc::kImageBytes) != 0 || !allocate_blocks(fd)) return false;
  std::uint8_t vector[4] = {
      pc::kBiosKeyboardOffset & 0xFF, pc::kBiosKeyboardOffset >> 8,
      pc::kBiosKeyboardSegment & 0xFF, pc::kBiosKeyboardSegment >> 8};
  if (pwrite(fd, vector, sizeof vector, pc::kKeyboardVector * 4) == sizeof vector)
    return true;
  if (errno == 0) errno = EIO;
  return false;
}

// Makes the missing directories of `directory`, each 0700 as the XDG base directories want a
// state directory: the image holds every macro, and macros hold passwords. Directories that
// exist keep their mode. A failure shows when the image itself cannot be created.
void create_private_directories(const std::filesystem::path& directory) {
  struct stat status {};
  if (directory.empty() || ::stat(directory.c_str(), &status) == 0 || errno != ENOENT) return;
  create_private_directories(directory.parent_path());
  ::mkdir(directory.c_str(), 0700);
}

// The fresh machine is laid under a temporary name beside the image and linked into place, so
// that no other process sees a half-laid image and a failed creation leaves nothing behind.
// It is its owner's alone (0600, less what the umask takes away), as the directories made for it.
// Returns the open image, or -1 with errno set (EEXIST when another process was first).
int create_fresh_machine(const std::string& path) {
  std::string temporary = path + ".new-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  const mode_t mask = umask(0);
  umask(mask);
  errno = 0;
  const bool placed = fchmod(fd, 0600 & ~mask) == 0 && lay_fresh_machine(fd) &&
                      link(temporary.c_str(), path.c_str()) == 0;
  const int error = errno;
  unlink(temporary.c_str());
  if (placed) return fd;
  ::close(fd);
  errno = error;
  return -1;
}

// Beside the flock, a record lock on the image's first byte, which the kernel can name the holder
// of (flock cannot): whoever holds it runs a control program on the image. Without it (a file
// system without record locks) the control program runs unseen by the engines.
constexpr off_t kControlProgramByte = 0;
void mark_control_program(int fd) {
  struct flock mark {};
  mark.l_type = F_WRLCK;
  mark.l_whence = SEEK_SET;
  mark.l_start = kControlProgramByte;
  mark.l_len = 1;
  fcntl(fd, F_SETLK, &mark);
}

// A session's mark: one byte per process id, past the image's end.
struct flock session_mark(long pid, short type) {
  struct flock mark {};
  mark.l_type = type;
  mark.l_whence = SEEK_SET;
  mark.l_start = static_cast<off_t>(pc::kImageBytes) + pid;
  mark.l_len = 1;
  return mark;
}

}  // namespace

bool session_runs_on(const std::string& path, long pid) {
  if (pid <= 0) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return false;
  }
  struct flock probe = session_mark(pid, F_WRLCK);
  const bool held = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK &&
                    static_cast<long>(probe.l_pid) == pid;
  ::close(fd);
  return held;
}

std::string default_machine_path() {
  // Set but empty is refused rather than taken for unset: a script whose variable came out empty
  // would otherwise clear or load the definitions of the user's own image.
  if (const char* explicit_path = std::getenv("FARLIM_MACHINE")) {
    if (!*explicit_path)
      throw HostError("machine image: FARLIM_MACHINE is empty; name the image, or unset it for "
                      "the default");
    return explicit_path;
  }
  std::string state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) {
    state = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    state = std::string(home) + "/.local/state";
  } else {
    throw HostError("machine image: neither FARLIM_MACHINE, XDG_STATE_HOME nor HOME is set");
  }
  return state + "/farlim/machine";
}

MachineImage::MachineImage(const std::string& path, Mode mode, bool exclusive,
                           FinalLink final_link, Truncation truncation)
    : path_(path),
      private_(static_cast<std::uint8_t*>(std::calloc(pc::kImageBytes, 1)), std::free) {
  if (!private_) throw std::bad_alloc();
  // Never waiting in the open itself: a FIFO or a device in the image's place is refused below.
  const int flags = O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                    (final_link == FinalLink::refused ? O_NOFOLLOW : 0);
  fd_ = ::open(path.c_str(), flags);
  if (fd_ < 0 && errno == ENOENT) {
    if (mode == Mode::read_existing) return;  // no PC with an engine: all memory private
    create_private_directories(std::filesystem::path(path).parent_path());
    fd_ = create_fresh_machine(path);
    if (fd_ >= 0) {
      created_ = true;
    } else if (errno == EEXIST) {
      fd_ = ::open(path.c_str(), flags);
    }
  }
  if (fd_ < 0 && errno == ELOOP && final_link == FinalLink::refused)
    refuse(path, "a symbolic link, which is not followed");
  if (fd_ < 0) refuse(path, cause(errno));
  // A refused image is closed at once, so that its lock goes with it.
  const auto give_up = [this](const std::string& why) {
    ::close(fd_);
    fd_ = -1;
    refuse(path_, why);
  };
  struct stat status {};
  if (fstat(fd_, &status) != 0) give_up(cause(errno));
  if (!S_ISREG(status.st_mode)) give_up("not a regular file");
  if (exclusive && !flock_waiting(fd_, LOCK_EX)) {
    if (errno != EWOULDBLOCK) give_up(cause(errno));
    ::close(fd_);
    fd_ = -1;
    throw MachineBusy("machine image " + path_ + ": another farlim1 is running on this machine");
  }
  if (exclusive) mark_control_program(fd_);
  if (fstat(fd_, &status) != 0) give_up(cause(errno));
  if (static_cast<std::uint64_t>(status.st_size) != pc::kImageBytes)
    give_up(wrong_size(status.st_size));
  const bool sparse = static_cast<std::uint64_t>(status.st_blocks) * 512 < pc::kImageBytes;
  if (sparse && !allocate_blocks(fd_)) give_up("cannot be mapped: " + cause(errno));
  void* mapped =
      mmap(nullptr, pc::kImageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (mapped == MAP_FAILED) give_up("cannot be mapped: " + cause(errno));
  shared_ = static_cast<std::uint8_t*>(mapped);
  // An image that another process makes shorter under the run faults at the run's next touch of
  // the lost part: the run ends as for an image that cannot be used, naming it, or a front end
  // reads zeros from then on and serves the image again once it is whole.
  if (truncation == Truncation::survived) {
    guard_mapping_survivable(shared_, pc::kImageBytes);
  } else {
    guard_mapping(shared_, pc::kImageBytes,
                  std::string(program_invocation_short_name) + ": machine image " + path_ +
                      ": cut short or unreadable while in use",
                  2);
  }
}

std::optional<std::string> MachineImage::refused_unopened(const std::string& path,
                                                         FinalLink final_link) {
  struct stat status {};
  const int got = final_link == FinalLink::refused ? ::lstat(path.c_str(), &status)
                                                   : ::stat(path.c_str(), &status);
  if (got != 0 || S_ISLNK(status.st_mode)) return std::nullopt;  // the open tells
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  if (static_cast<std::uint64_t>(status.st_size) != pc::kImageBytes)
    return wrong_size(status.st_size);
  return std::nullopt;
}

bool MachineImage::lost() const { return shared_ && mapping_lost(shared_); }

bool MachineImage::still_served() const {
  if (fd_ < 0 || lost()) return false;
  struct stat open_file {}, named {};
  return fstat(fd_, &open_file) == 0 &&
         static_cast<std::uint64_t>(open_file.st_size) == pc::kImageBytes &&
         ::stat(path_.c_str(), &named) == 0 && named.st_dev == open_file.st_dev &&
         named.st_ino == open_file.st_ino;
}

MachineImage::~MachineImage() {
  if (shared_) unguard_mapping(shared_);
  if (shared_) munmap(shared_, pc::kImageBytes);
  if (fd_ >= 0) ::close(fd_);
}

std::uint8_t* MachineImage::cell(std::uint32_t linear) {
  if (!shared_ || placement::is_private(linear)) return &private_[linear];
  return &shared_[linear];
}

const std::uint8_t* MachineImage::cell(std::uint32_t linear) const {
  if (!shared_ || placement::is_private(linear)) return &private_[linear];
  return &shared_[linear];
}

std::uint8_t MachineImage::read_byte(Segment segment, Offset offset) const {
  return *cell(linear(segment, offset));
}

void MachineImage::write_byte(Segment segment, Offset offset, std::uint8_t value) {
  *cell(linear(segment, offset)) = value;
}

static_assert(std::endian::native == std::endian::little, "the PC's words are little-endian");

std::uint8_t* MachineImage::shared_word(Segment segment, Offset offset) const {
  const std::uint32_t at = linear(segment, offset);
  if (!shared_ || at % 2 != 0 || placement::is_private(at) || placement::is_private(at + 1))
    return nullptr;
  return shared_ + at;
}

std::uint16_t MachineImage::read_word(Segment segment, Offset offset) const {
  std::uint8_t* word = shared_word(segment, offset);
  if (!word) return Memory::read_word(segment, offset);
  return std::atomic_ref(*reinterpret_cast<std::uint16_t*>(word)).load(std::memory_order_relaxed);
}

void MachineImage::write_word(Segment segment, Offset offset, std::uint16_t value) {
  std::uint8_t* word = shared_word(segment, offset);
  if (!word) return Memory::write_word(segment, offset, value);
  std::atomic_ref(*reinterpret_cast<std::uint16_t*>(word)).store(value, std::memory_order_relaxed);
}

bool MachineImage::try_lock() { return fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) == 0; }

bool MachineImage::lock_waiting() { return fd_ < 0 || flock_waiting(fd_, LOCK_EX); }

void MachineImage::unlock() {
  if (fd_ >= 0) flock(fd_, LOCK_UN);
}

void MachineImage::mark_changed() {
  if (fd_ >= 0) futimens(fd_, nullptr);
}

void MachineImage::mark_session() {
  if (fd_ < 0) return;
  struct flock mark = session_mark(static_cast<long>(::getpid()), F_RDLCK);
  fcntl(fd_, F_SETLK, &mark);
}

std::optional<long> MachineImage::control_program_process() const {
  if (fd_ < 0) return std::nullopt;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kControlProgramByte;
  probe.l_len = 1;
  if (fcntl(fd_, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return std::nullopt;
  return static_cast<long>(probe.l_pid);
}

}  // namespace farlim
