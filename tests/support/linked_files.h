// Symbolic links as a save meets them: a link in the directory that the save names, to a file
// in another directory, perhaps on another file system, perhaps through a second link.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace farlim::testing {

struct LinkCase {
  const char* what;
  bool relative;          // the link names its target from its own directory
  bool chained;           // the link names a second link, which names the file
  bool dangling;          // the file does not exist yet
  bool other_filesystem;  // the file lies on another file system than the link
};

inline constexpr LinkCase kLinkCases[] = {
    {"an absolute link", false, false, false, false},
    {"a relative link", true, false, false, false},
    {"a link to a link", false, true, false, false},
    {"a link to a file not made yet", false, false, true, false},
    {"a link to a file on another file system", false, false, false, true},
};

// A directory for the file that a link leads to, removed with everything in it at the end. On
// another file system than /tmp when asked for, where the host has one (/dev/shm); available()
// is false when it has none.
class LinkTargetDirectory {
 public:
  explicit LinkTargetDirectory(bool other_filesystem) {
    const std::string base = other_filesystem ? "/dev/shm" : "/tmp";
    struct stat tmp {};
    struct stat chosen {};
    if (other_filesystem && (::stat("/tmp", &tmp) != 0 || ::stat(base.c_str(), &chosen) != 0 ||
                             tmp.st_dev == chosen.st_dev))
      return;
    std::string pattern = base + "/farlim-link-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~LinkTargetDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  LinkTargetDirectory(const LinkTargetDirectory&) = delete;
  LinkTargetDirectory& operator=(const LinkTargetDirectory&) = delete;

  bool available() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes `link` lead to the file "real" in `directory` as the case says, the file holding "old"
// with mode 0640 unless it is dangling. Returns the file's path.
inline std::filesystem::path lay_link(const LinkCase& test, const std::filesystem::path& link,
                                      const std::filesystem::path& directory) {
  namespace fs = std::filesystem;
  const fs::path file = directory / "real";
  if (!test.dangling) {
    std::ofstream(file, std::ios::binary) << "old";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  fs::path named = file;
  if (test.chained) {
    named = directory / "middle";
    fs::create_symlink(file, named);
  }
  if (test.relative) named = fs::relative(named, link.parent_path());
  fs::create_symlink(named, link);
  return file;
}

}  // namespace farlim::testing
