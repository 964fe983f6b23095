#include "platform/input_events/served_user.h"

#include <endian.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <vector>

#include "platform/host_error.h"

namespace farlim {
namespace {

// The kernel's own bound on the links of one path.
constexpr int kMostLinks = 40;

[[noreturn]] void refuse(const std::string& why) { throw HostError(why); }

[[noreturn]] void refuse_image(const std::string& image_path, const std::string& why) {
  refuse("machine image " + image_path + ": " + why);
}

std::string user_named(uid_t uid) {
  if (const passwd* entry = getpwuid(uid)) return entry->pw_name;
  return "user " + std::to_string(uid);
}

bool is_theirs(uid_t owner, const ServedUser& user) { return owner == 0 || owner == user.uid; }

// Whether no one but the user and root is in the group: among its listed members, and among
// the users whose primary group it is.
bool group_is_theirs(gid_t group_id, const ServedUser& user) {
  std::vector<std::string> members;
  {
    const group* entry = getgrgid(group_id);
    if (!entry) return false;  // unknown members: anyone
    for (char** member = entry->gr_mem; *member; ++member) members.emplace_back(*member);
  }
  for (const std::string& member : members) {
    if (member == user.name) continue;
    const passwd* entry = getpwnam(member.c_str());
    if (!entry || entry->pw_uid != 0) return false;
  }
  bool theirs = true;
  setpwent();
  while (const passwd* entry = getpwent())
    if (entry->pw_gid == group_id && !is_theirs(entry->pw_uid, user)) {
      theirs = false;
      break;
    }
  endpwent();
  return theirs;
}

// By its access list, someone other than the user and root may write the file: a user or group
// named in it with write. The mode's group bits are then the list's mask, which every named
// entry passes through: without write there, none of them may write. A file without a list
// (or on a file system without them) has its mode alone.
bool access_list_lets_others_write(const std::filesystem::path& path, const struct stat& status,
                                   const ServedUser& user) {
  if ((status.st_mode & S_IWGRP) == 0) return false;
  constexpr const char* kAccessList = "system.posix_acl_access";
  std::vector<char> list;
  for (;;) {
    const ssize_t size = ::lgetxattr(path.c_str(), kAccessList, nullptr, 0);
    if (size <= 0) return false;
    list.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::lgetxattr(path.c_str(), kAccessList, list.data(), list.size());
    if (got >= 0) {
      list.resize(static_cast<std::size_t>(got));
      break;
    }
    // ERANGE: the list grew between the two questions, and is asked for again.
    if (errno != ERANGE) return false;
  }
  for (std::size_t at = sizeof(posix_acl_xattr_header);
       at + sizeof(posix_acl_xattr_entry) <= list.size(); at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry entry;
    std::memcpy(&entry, list.data() + at, sizeof entry);
    const unsigned tag = le16toh(entry.e_tag);
    const std::uint32_t id = le32toh(entry.e_id);
    if ((le16toh(entry.e_perm) & ACL_WRITE) == 0) continue;
    if (tag == ACL_USER && !is_theirs(static_cast<uid_t>(id), user)) return true;
    if (tag == ACL_GROUP && !group_is_theirs(static_cast<gid_t>(id), user)) return true;
  }
  return false;
}

// By its mode or its access list, someone other than the user and root may write the file.
bool others_may_write(const std::filesystem::path& path, const struct stat& status,
                      const ServedUser& user) {
  if ((status.st_mode & S_IWOTH) != 0) return true;
  if ((status.st_mode & S_IWGRP) != 0 && !group_is_theirs(status.st_gid, user)) return true;
  return access_list_lets_others_write(path, status, user);
}

void check_directory(const std::string& image_path, const std::filesystem::path& directory,
                     const struct stat& status, const ServedUser& user) {
  if (!is_theirs(status.st_uid, user))
    refuse_image(image_path, "its directory " + directory.string() + " is owned by " +
                                 user_named(status.st_uid) + ", not by " + user.name +
                                 " or root");
  // Under the sticky bit (/tmp) no one else may rename or remove the entries of the user's.
  if ((status.st_mode & S_ISVTX) == 0 && others_may_write(directory, status, user))
    refuse_image(image_path, "its directory " + directory.string() +
                                 " may be written by others than " + user.name + " and root");
}

void check_image_file(const std::string& image_path, const std::filesystem::path& file,
                      const struct stat& status, const ServedUser& user) {
  if (!S_ISREG(status.st_mode)) return;  // refused when it is opened
  if (status.st_uid != user.uid)
    refuse_image(image_path, "it is owned by " + user_named(status.st_uid) + ", not by " +
                                 user.name);
  if (others_may_write(file, status, user))
    refuse_image(image_path, "others than " + user.name + " and root may write it");
}

// The parts of a path, without the empty ones that doubled or trailing slashes leave.
void put_parts_first(const std::filesystem::path& path, std::deque<std::string>& parts) {
  std::vector<std::string> own;
  for (const std::filesystem::path& part : path.relative_path())
    if (!part.empty()) own.push_back(part.string());
  parts.insert(parts.begin(), own.begin(), own.end());
}

}  // namespace

ServedUser become_served_user(const std::optional<std::string>& name) {
  const bool root = geteuid() == 0;
  if (root && !name)
    refuse("started as root, it must be told whom it serves: --user=NAME (--user=root for "
           "root's own image)");
  ServedUser user;
  if (!name) {
    user.uid = getuid();
    user.group = getgid();
    return user;
  }
  errno = 0;
  const passwd* entry = getpwnam(name->c_str());
  const bool unknown = errno == 0 || errno == ENOENT || errno == ESRCH;
  if (!entry)
    refuse("--user=" + *name + ": " +
           (unknown ? std::string("no such user in the password database") : cause(errno)));
  user.name = entry->pw_name;
  user.uid = entry->pw_uid;
  user.group = entry->pw_gid;
  user.home = entry->pw_dir ? entry->pw_dir : "";
  if (!root) {
    if (user.uid != getuid() || user.uid != geteuid())
      refuse("--user=" + *name + ": only root serves another user; this runs as " +
             user_named(geteuid()));
    return user;
  }
  user.switched = true;
  const std::string who = "user " + user.name;
  if (initgroups(user.name.c_str(), user.group) != 0)
    refuse("cannot take the groups of " + who + ": " + cause(errno));
  if (setgid(user.group) != 0) refuse("cannot take the group of " + who + ": " + cause(errno));
  if (setuid(user.uid) != 0) refuse("cannot become " + who + ": " + cause(errno));
  const bool as_asked = getuid() == user.uid && geteuid() == user.uid &&
                        getgid() == user.group && getegid() == user.group;
  if (!as_asked || (user.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)))
    refuse("root could not be given up for " + who);
  return user;
}

void refuse_path_others_could_change(const std::string& image_path, const ServedUser& user) {
  if (!user.switched) return;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(image_path, error);
  if (error) refuse_image(image_path, error.message());
  std::filesystem::path at = "/";
  struct stat status {};
  if (lstat("/", &status) != 0) refuse_image(image_path, "/: " + cause(errno));
  check_directory(image_path, at, status, user);
  std::deque<std::string> rest;
  put_parts_first(absolute, rest);
  int links = 0;
  while (!rest.empty()) {
    const std::string part = rest.front();
    rest.pop_front();
    if (part == ".") continue;
    if (part == "..") {  // the directory reached is real: every link before it was resolved
      at = at.parent_path();
      continue;
    }
    const std::filesystem::path next = at / part;
    if (lstat(next.c_str(), &status) != 0) {
      if (errno == ENOENT) return;  // not there yet: it is made later, as the user
      refuse_image(image_path, next.string() + ": " + cause(errno));
    }
    const bool last = rest.empty();
    if (S_ISLNK(status.st_mode)) {
      if (!is_theirs(status.st_uid, user))
        refuse_image(image_path, "the symbolic link " + next.string() +
                                     " on its path is owned by " + user_named(status.st_uid) +
                                     ", not by " + user.name + " or root");
      if (last) return;  // the image itself a link: refused when it is opened
      if (++links > kMostLinks) refuse_image(image_path, cause(ELOOP));
      const std::filesystem::path target = std::filesystem::read_symlink(next, error);
      if (error) refuse_image(image_path, next.string() + ": " + error.message());
      if (target.is_absolute()) at = "/";
      put_parts_first(target, rest);
      continue;
    }
    if (last) return check_image_file(image_path, next, status, user);
    if (!S_ISDIR(status.st_mode)) return;  // the open fails on it
    check_directory(image_path, next, status, user);
    at = next;
  }
}

}  // namespace farlim
