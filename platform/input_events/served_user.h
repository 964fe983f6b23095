// Whom an input-event filter serves. Started as root (as udevmon starts its jobs), it serves the
// user the administrator named, becoming that user before it touches any file, and serves only
// an image that no one else could change: one image then serves every keyboard.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace farlim {

struct ServedUser {
  std::string name;
  uid_t uid = 0;
  gid_t group = 0;   // the primary group, from the password database
  std::string home;  // from the password database
  bool switched = false;  // started as root: the user was taken from the command line
};

// Started as root: becomes `name` (--user=NAME), which is required: the user's supplementary
// groups (initgroups, with its primary group), then its group, then the user, each checked, and
// root then out of reach (unless NAME is root). Not root: `name`, when given, must be the user it
// runs as. Throws HostError: root without a name, a name without a password entry, another
// user's name when not root, a step of the switch that fails.
ServedUser become_served_user(const std::optional<std::string>& name);

// For a user switched to: refuses (HostError naming the place) an image path that someone other
// than the user or root could change, as sshd's StrictModes refuses an authorized_keys. Walked as
// the user, from the root directory, every symbolic link resolved (the directories its target
// passes are walked too, and the link must be the user's or root's): a directory owned by
// another, or that others may write without the sticky bit; an image file the user does not own
// or that others may write (by its mode, or a user or group its access list names). A part not there yet ends the walk: it is created later, as the user.
// "Others" are whoever is neither the user nor root: a group whose only members are they does
// not count.
void refuse_path_others_could_change(const std::string& image_path, const ServedUser& user);

}  // namespace farlim
