// `farlim evdev --user=NAME`: started as root, as udevmon starts it, the filter becomes the user
// it is told before it touches a file, and serves only an image that no one but that user and
// root could change. The tests make their users and groups, and remove them after: they need
// root, as CI has it.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine/engine_lock.h"
#include "tests/support/farlim_evdev_fixture.h"

namespace farlim {
namespace {

namespace fs = std::filesystem;
using testing::keyboard_records;
using testing::ProgramResult;
using testing::read_as_us_keyboard;
using testing::records_of;
using testing::RunningProgram;

// The numbers of a line of /proc/PID/status ("Uid", "Groups"), in order.
std::vector<long> status_numbers(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(name.size() + 1));
    std::vector<long> numbers;
    for (long number = 0; fields >> number;) numbers.push_back(number);
    return numbers;
  }
  return {};
}

// Gives a user (ACL_USER) or a group (ACL_GROUP) write to the file through its access list, as
// `setfacl -m u:ID:rwx` does: the list's mask, which the mode's group bits show, lets it through.
void grant_write(const fs::path& path, unsigned tag, std::uint32_t id) {
  struct stat status {};
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  const auto bits = [&status](int shift) {
    return static_cast<std::uint16_t>((status.st_mode >> shift) & 7);
  };
  constexpr auto kNoId = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
  // The entries in the order of their tags, as the kernel takes them.
  posix_acl_xattr_entry entries[] = {{ACL_USER_OBJ, bits(6), kNoId},
                                     {static_cast<std::uint16_t>(tag), 7, id},
                                     {ACL_GROUP_OBJ, bits(3), kNoId},
                                     {ACL_MASK, 7, kNoId},
                                     {ACL_OTHER, bits(0), kNoId}};
  std::sort(std::begin(entries), std::end(entries),
            [](const posix_acl_xattr_entry& a, const posix_acl_xattr_entry& b) {
              return a.e_tag < b.e_tag;
            });
  std::string list(sizeof(posix_acl_xattr_header), '\0');
  const posix_acl_xattr_header header{POSIX_ACL_XATTR_VERSION};
  std::memcpy(list.data(), &header, sizeof header);
  list.append(reinterpret_cast<const char*>(entries), sizeof entries);
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size(), 0), 0)
      << path << ": " << std::strerror(errno);
}

uid_t owner_of(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
}

// NAME, whom the filter serves, in its own group and in two more (one that OTHER is in too, one
// of its own), with a home in the fixture's directory; OTHER, someone else. Made for each test
// under names of this process's own, and removed after.
class FarlimEvdevUser : public testing::FarlimEvdevFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "makes users and groups: needs root";
    FarlimEvdevFixture::SetUp();
    fs::permissions(fixture_.dir(), fs::perms(0755));
    const std::string stem = "fev" + std::to_string(::getpid());
    name_ = stem + "n";
    other_ = stem + "o";
    shared_group_ = stem + "s";
    own_group_ = stem + "g";
    home_ = fixture_.dir() / "home";
    ASSERT_TRUE(command("/usr/sbin/groupadd", {shared_group_}));
    ASSERT_TRUE(command("/usr/sbin/groupadd", {own_group_}));
    ASSERT_TRUE(command("/usr/sbin/useradd",
                        {"-M", "-d", home_.string(), "-s", "/usr/sbin/nologin", "-U", "-G",
                         shared_group_ + "," + own_group_, name_}));
    ASSERT_TRUE(command("/usr/sbin/useradd", {"-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin",
                                              "-U", "-G", shared_group_, other_}));
    const passwd* entry = ::getpwnam(name_.c_str());
    ASSERT_NE(entry, nullptr);
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    entry = ::getpwnam(other_.c_str());
    ASSERT_NE(entry, nullptr);
    other_uid_ = entry->pw_uid;
    shared_gid_ = ::getgrnam(shared_group_.c_str())->gr_gid;
    own_gid_ = ::getgrnam(own_group_.c_str())->gr_gid;
    made_ = true;
    make_directory(home_, 0755, uid_, gid_);
  }
  void TearDown() override {
    if (!made_) return;
    // userdel takes each user's own group along.
    for (const std::string& user : {name_, other_}) command("/usr/sbin/userdel", {user});
    for (const std::string& group : {shared_group_, own_group_})
      command("/usr/sbin/groupdel", {group});
  }

  bool command(const std::string& program, const std::vector<std::string>& arguments) {
    const ProgramResult result = testing::run_program(program, arguments, {}, fixture_.dir());
    EXPECT_EQ(result.status, 0) << program << ": " << result.err;
    return result.status == 0;
  }
  static void make_directory(const fs::path& path, unsigned mode, uid_t owner, gid_t group = 0) {
    fs::create_directory(path);
    ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // A copy of the fixture's image at `path`, owned and open as given.
  void place_image(const fs::path& path, unsigned mode, uid_t owner, gid_t group) {
    fs::copy_file(fixture_.image_path(), path, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // The filter started as root with these options, serving FARLIM_MACHINE=image (none: unset).
  ProgramResult as_root(const std::vector<std::string>& options, const std::string& image,
                        std::string_view input = {}) {
    std::vector<std::string> arguments{"evdev"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<std::string> environment = layout_environment();
    environment.push_back("FARLIM_MACHINE=" + image);
    return testing::run_program(FARLIM_PATH, arguments, environment, fixture_.dir(), input);
  }

  std::string name_, other_, shared_group_, own_group_;
  uid_t uid_ = 0, other_uid_ = 0;
  gid_t gid_ = 0, shared_gid_ = 0, own_gid_ = 0;
  fs::path home_;
  bool made_ = false;
};

// Root must say whom it serves, and the name must be a user's.
TEST_F(FarlimEvdevUser, StartedAsRootItMustBeToldWhomItServes) {
  const fs::path image = fixture_.dir() / "not-made" / "machine";
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string says;
  };
  const Case cases[] = {
      {"no --user", {}, "--user=NAME (--user=root for root's own image)"},
      {"a name without a password entry", {"--user=" + name_ + "x"},
       "--user=" + name_ + "x: no such user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramResult result = as_root(c.options, image.string(), keyboard_records("F1"));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(image.parent_path()));
  }
}

// Not root, it serves only the user it runs as, with the image of its own environment.
TEST_F(FarlimEvdevUser, NotRootItServesOnlyTheUserItRunsAs) {
  const fs::path image = home_ / "machine";
  place_image(image, 0600, uid_, gid_);
  struct Case {
    std::string option;  // empty: none
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"--user=" + name_, 0, ""},
      {"--user=" + other_, 2, "only root serves another user; this runs as "},
      {"--user=root", 2, "only root serves another user"},
      {"--user=" + name_ + "x", 2, "no such user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    std::vector<std::string> arguments{"--reuid=" + name_, "--regid=" + std::to_string(gid_),
                                       "--init-groups", FARLIM_PATH, "evdev"};
    if (!c.option.empty()) arguments.push_back(c.option);
    const ProgramResult result =
        testing::run_program("/usr/bin/setpriv", arguments,
                             environment({"FARLIM_MACHINE=" + image.string()}), fixture_.dir(),
                             keyboard_records("F1"));
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    if (c.status == 0) {
      EXPECT_EQ(read_as_us_keyboard(records_of(result.out)).text, "dir\n");
    }
  }
}

// Told --user=NAME, root becomes NAME with NAME's groups and none of its own, and serves NAME's
// default image from the password database's home: XDG_STATE_HOME and HOME are root's. What it
// makes is NAME's.
TEST_F(FarlimEvdevUser, AsRootItBecomesTheUserWithItsGroupsAloneAndServesItsImage) {
  const fs::path root_state = fixture_.dir() / "root-state";
  RunningProgram running(FARLIM_PATH, {"evdev", "--user=" + name_},
                         {"XDG_STATE_HOME=" + root_state.string(), "HOME=/root"}, fixture_.dir());
  const std::string f1 = keyboard_records("F1");
  running.write_input(f1);  // a fresh image: F1 has no definition
  ASSERT_TRUE(testing::eventually([&] { return running.output_so_far() == f1; }))
      << running.err_so_far();
  const long uid = static_cast<long>(uid_), gid = static_cast<long>(gid_);
  EXPECT_EQ(status_numbers(running.pid(), "Uid"), (std::vector<long>{uid, uid, uid, uid}));
  EXPECT_EQ(status_numbers(running.pid(), "Gid"), (std::vector<long>{gid, gid, gid, gid}));
  std::vector<long> groups = status_numbers(running.pid(), "Groups");
  std::sort(groups.begin(), groups.end());
  std::vector<long> expected{gid, static_cast<long>(shared_gid_), static_cast<long>(own_gid_)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(groups, expected);
  const ProgramResult result = running.finish();
  EXPECT_EQ(result.status, 0) << result.err;

  const fs::path image = home_ / ".local/state/farlim/machine";
  for (const fs::path& made : {home_ / ".local", home_ / ".local/state",
                               home_ / ".local/state/farlim", image,
                               fs::path(engine_lock_path(image.string()))}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(owner_of(made), uid_);
  }
  EXPECT_FALSE(fs::exists(root_state));
}

// One image serves every keyboard: it is refused, naming the place, where someone other than
// NAME and root could change it, by the image file or by any directory on its path, links
// resolved (a link's target is walked too). A part not there yet is made as NAME, with NAME's
// rights alone.
TEST_F(FarlimEvdevUser, AnImageThatOthersCouldChangeIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& base)> lay;
    const char* image;   // below the case's own directory
    const char* refused;  // with {base} for its directory; null: served
  };
  const auto home = [this](const fs::path& at) { make_directory(at, 0755, uid_, gid_); };
  const auto image_in = [this](const fs::path& at, unsigned mode, uid_t owner, gid_t group) {
    place_image(at, mode, owner, group);
  };
  const Case cases[] = {
      {"NAME's own directory", [&](const fs::path& b) { home(b / "h"); }, "h/m", nullptr},
      {"parts not there yet are made as NAME", [&](const fs::path& b) { home(b / "h"); },
       "h/a/b/m", nullptr},
      {"an image NAME does not own",
       [&](const fs::path& b) {
         home(b / "h");
         image_in(b / "h/m", 0644, other_uid_, gid_);
       },
       "h/m", "it is owned by {other}, not by {name}"},
      {"an image that others may write",
       [&](const fs::path& b) {
         home(b / "h");
         image_in(b / "h/m", 0666, uid_, gid_);
       },
       "h/m", "others than {name} and root may write it"},
      {"an image that a group with someone else in it may write",
       [&](const fs::path& b) {
         home(b / "h");
         image_in(b / "h/m", 0660, uid_, shared_gid_);
       },
       "h/m", "others than {name} and root may write it"},
      {"an image that a group of NAME's alone may write",
       [&](const fs::path& b) {
         home(b / "h");
         image_in(b / "h/m", 0660, uid_, own_gid_);
       },
       "h/m", nullptr},
      {"a directory that others may write, above NAME's",
       [&](const fs::path& b) {
         make_directory(b / "open", 0777, 0);
         home(b / "open/h");
       },
       "open/h/m", "its directory {base}/open may be written by others than {name} and root"},
      {"a sticky directory that others may write (as /tmp)",
       [&](const fs::path& b) {
         make_directory(b / "tmp", 01777, 0);
         home(b / "tmp/h");
       },
       "tmp/h/m", nullptr},
      {"a part not there yet in a directory that others may write",
       [&](const fs::path& b) { make_directory(b / "open", 0777, 0); }, "open/x/m",
       "its directory {base}/open may be written by others than {name} and root"},
      {"a part not there yet in a sticky one",
       [&](const fs::path& b) { make_directory(b / "tmp", 01777, 0); }, "tmp/x/m", nullptr},
      {"a directory that a group with someone else in it may write",
       [&](const fs::path& b) {
         make_directory(b / "g", 0775, 0, shared_gid_);
         home(b / "g/h");
       },
       "g/h/m", "its directory {base}/g may be written by others than {name} and root"},
      {"a directory of NAME's that someone else may write by its access list",
       [&](const fs::path& b) {
         home(b / "h");
         grant_write(b / "h", ACL_USER, other_uid_);
       },
       "h/m", "its directory {base}/h may be written by others than {name} and root"},
      {"a directory of NAME's that a group with someone else in it may write by its access list",
       [&](const fs::path& b) {
         home(b / "h");
         grant_write(b / "h", ACL_GROUP, shared_gid_);
       },
       "h/m", "its directory {base}/h may be written by others than {name} and root"},
      {"an image that someone else may write by its access list",
       [&](const fs::path& b) {
         home(b / "h");
         image_in(b / "h/m", 0600, uid_, gid_);
         grant_write(b / "h/m", ACL_USER, other_uid_);
       },
       "h/m", "others than {name} and root may write it"},
      {"an access list that lets root and a group of NAME's alone write",
       [&](const fs::path& b) {
         home(b / "h");
         grant_write(b / "h", ACL_USER, 0);
         image_in(b / "h/m", 0600, uid_, gid_);
         grant_write(b / "h/m", ACL_GROUP, own_gid_);
       },
       "h/m", nullptr},
      {"a directory that someone else owns",
       [&](const fs::path& b) { make_directory(b / "o", 0755, other_uid_); }, "o/m",
       "its directory {base}/o is owned by {other}, not by {name} or root"},
      {"root's link into someone else's directory",
       [&](const fs::path& b) {
         make_directory(b / "o", 0755, other_uid_);
         fs::create_directory_symlink(b / "o", b / "link");
       },
       "link/m", "its directory {base}/o is owned by {other}"},
      {"a link whose target passes a directory that others may write",
       [&](const fs::path& b) {
         make_directory(b / "open", 0777, 0);
         home(b / "open/h");
         fs::create_directory_symlink("open/h", b / "link");
       },
       "link/m", "its directory {base}/open may be written by others"},
      {"a link into NAME's own directory",
       [&](const fs::path& b) {
         home(b / "h");
         fs::create_directory_symlink("h", b / "link");
       },
       "link/m", nullptr},
      {"a link of someone else's in a sticky directory",
       [&](const fs::path& b) {
         make_directory(b / "tmp", 01777, 0);
         home(b / "h");
         fs::create_directory_symlink(b / "h", b / "tmp/l");
         ASSERT_EQ(::lchown((b / "tmp/l").c_str(), other_uid_, 0), 0);
       },
       "tmp/l/m", "the symbolic link {base}/tmp/l on its path is owned by {other}"},
      {"a directory of root's where NAME may not write: NAME's rights alone",
       [&](const fs::path& b) { make_directory(b / "r", 0755, 0); }, "r/m",
       "{base}/r/m: Permission denied"},
  };
  // Every path below a directory, links not followed.
  const auto listing = [](const fs::path& base) {
    std::vector<fs::path> paths;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(base))
      paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = fixture_.dir() / ("case" + std::to_string(++number));
    make_directory(base, 0755, 0);
    c.lay(base);
    const std::vector<fs::path> before = listing(base);
    const fs::path image = base / c.image;
    const ProgramResult result = as_root({"--user=" + name_}, image.string());
    std::vector<fs::path> made;
    for (const fs::path& path : listing(base))
      if (!std::binary_search(before.begin(), before.end(), path)) made.push_back(path);
    if (!c.refused) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(fs::exists(image));
      EXPECT_EQ(owner_of(image), uid_);
      for (const fs::path& path : made) EXPECT_EQ(owner_of(path), uid_) << path;
      continue;
    }
    std::string says = c.refused;
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{base}", base.string()},
                                      {"{name}", name_},
                                      {"{other}", other_}})
      for (std::size_t at; (at = says.find(mark)) != std::string::npos;)
        says.replace(at, mark.size(), value);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(says), std::string::npos) << result.err;
    EXPECT_EQ(made, std::vector<fs::path>{}) << "made where it was refused";
  }
}

}  // namespace
}  // namespace farlim
