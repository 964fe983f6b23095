#include "platform/machine/engine_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host_error.h"
#include "platform/machine/lock_wait.h"

namespace farlim {
namespace {

// Opened without waiting, then looked at: a FIFO or a device in the lock's place is refused.
bool is_regular_file(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

std::string engine_lock_path(const std::string& image_path) { return image_path + ".engine"; }

EngineServing::EngineServing(const std::string& image_path) {
  const std::string path = engine_lock_path(image_path);
  // Never through a link: the file lies in the user's directory, and the front end may have
  // been started as root.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
               0600);
  if (fd_ < 0) throw HostError(path + ": " + cause(errno));
  if (!is_regular_file(fd_)) {
    ::close(fd_);
    throw HostError(path + ": not a regular file");
  }
  // A session's check holds the lock exclusively for an instant.
  if (!flock_waiting(fd_, LOCK_SH)) {
    const int error = errno;
    ::close(fd_);
    throw HostError(path + ": cannot be locked: " + cause(error));
  }
}

EngineServing::~EngineServing() { ::close(fd_); }

ServedCheck::ServedCheck(const std::string& image_path) : path_(engine_lock_path(image_path)) {}

// Opened each time: a file removed and made again by the next front end is another file, whose
// lock an old descriptor would never see.
bool ServedCheck::served() {
  // No file: no front end ever served this image.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  bool held = false;
  if (is_regular_file(fd)) {  // no front end locks what is not a file
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      flock(fd, LOCK_UN);
    else
      held = errno == EWOULDBLOCK;
  }
  ::close(fd);
  return held;
}

}  // namespace farlim
