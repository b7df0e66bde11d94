// The other users the tests need: nobody, who runs the program as a board's unprivileged user
// does, and daemon, the other local user whose files and links get in its way; their IDs, files
// given to them and the status of what they own.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace wktally_test {

struct Ids {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user `name` and its own group; nullopt when there is no such user here.
inline std::optional<Ids> ids_of(const char* name) {
  const struct passwd* pw = getpwnam(name);
  if (pw == nullptr) return std::nullopt;
  return Ids{pw->pw_uid, pw->pw_gid};
}

// The group `name`'s ID; nullopt when there is no such group here.
inline std::optional<gid_t> gid_of(const char* name) {
  const struct group* group = getgrnam(name);
  if (group == nullptr) return std::nullopt;
  return group->gr_gid;
}

// The path of runuser, or "" when it is not installed.
inline std::string runuser_path() {
  for (const char* p : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser", "/bin/runuser"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// The users nobody (the runner) and daemon (another user), and the group daemon. `why` is ""
// when the test runs as root with both users and runuser at hand, else why it is skipped.
struct Users {
  Ids nobody, daemon;
  gid_t daemons = 0;  // the group daemon
  std::string why;
  Users() {
    const std::optional<Ids> runner = ids_of("nobody"), other = ids_of("daemon");
    const std::optional<gid_t> group = gid_of("daemon");
    if (geteuid() != 0) {
      why = "needs root to give files to other users and run as nobody";
    } else if (runuser_path().empty()) {
      why = "runuser not found";
    } else if (!runner || !other || !group) {
      why = "no user nobody, no user daemon or no group daemon";
    } else {
      nobody = *runner;
      daemon = *other;
      daemons = *group;
    }
  }
};

// Gives `path` itself (a link not followed) to `ids`.
inline void give(const std::string& path, const Ids& ids) {
  EXPECT_EQ(lchown(path.c_str(), ids.uid, ids.gid), 0) << path << ": " << std::strerror(errno);
}

// The status of `path` itself (a link not followed); a failure of the test, and all zero, when
// there is nothing there.
inline struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

}  // namespace wktally_test
