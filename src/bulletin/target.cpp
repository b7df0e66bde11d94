#include "bulletin/target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "run/waiting.h"

namespace wktally {

namespace {

// Links followed at most on the way from a bulletin's name to its file, as the kernel allows.
constexpr int MaxLinks = 40;

// How long an open for rewriting in place waits out a lease another program holds on the file
// (the same time a run waits for the tally's lock and lease).
constexpr time_t LeaseWaitSeconds = 10;

// Returns true when the argument could never name a bulletin: too long a tail, an empty name, a
// name ending in a slash, or a wildcard or control character in it. (A name part too long for the
// file system cannot fit in a tail that is not too long; the system's own refusal of a name reads
// as "Bad file name" as well.)
bool badName(const Argument& argument) {
  const std::string& base = argument.typed;
  if (argument.overlong || base.empty() || base.back() == '/') return true;
  for (const char c : base) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '*' || c == '?') return true;
  }
  return false;
}

// Returns `dir` as a path the system takes: "." for the working directory.
const char* dirPath(const std::string& dir) {
  return dir.empty() ? "." : dir.c_str();
}

// Returns the path of `target`'s file.
std::string pathOf(const Target& target) {
  return target.dir + target.name;
}

// Moves `target` from a symbolic link to the name the link holds, given the link's `st`. A link in
// a shared directory is followed only as trustedEntry allows.
void followLink(Target& target, const struct stat& st) {
  requireTrustedIn(target.dir, st, Step::CheckBulletin, pathOf(target));
  std::string to(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
  const ssize_t size = readlinkat(AT_FDCWD, pathOf(target).c_str(), to.data(), to.size());
  if (size < 0) failErrno(errno, Step::CheckBulletin, pathOf(target));
  to.resize(std::size_t(size));
  const std::size_t split = to.rfind('/') + 1;  // 0 when the link holds a bare name
  target.dir = to[0] == '/' ? to.substr(0, split) : target.dir + to.substr(0, split);
  target.name = to.substr(split);
  // A link to a directory, or to nothing nameable, cannot be a bulletin.
  if (target.name.empty() || target.name == "." || target.name == "..") {
    fail(AccessError, Step::CheckBulletin, to, "link to a directory, not a bulletin");
  }
}

// Opens the directory `dir` for creating, renaming and syncing in it. A directory this user may
// write and search but not read is opened only for creating and renaming.
FileHandle openDirectory(const std::string& dir) {
  FileHandle handle(open(dirPath(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.fd < 0 && errno == EACCES) {
    handle.fd = open(dirPath(dir), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (handle.fd < 0) failErrno(errno, Step::CheckBulletin, dirPath(dir));
  return handle;
}

// Returns true when the file `path` has extended attributes, ACLs among them, or when that cannot
// be told: a new file would not have them. A file system without them has none.
bool hasExtendedAttributes(const std::string& path) {
  const ssize_t size = llistxattr(path.c_str(), nullptr, 0);
  return size > 0 || (size < 0 && errno != ENOTSUP);
}

// Completes `target` from its name: links followed to the file they name (a link to nothing names
// the file to create), its directory opened, and whether that file exists, may be replaced, with
// which bits, and whether by a new file or in place. `found` says whether the name as given
// exists, with its lstat in `st`.
void examine(Target& target, struct stat st, bool found) {
  for (int links = 0; found && S_ISLNK(st.st_mode); ++links) {
    if (links == MaxLinks) failErrno(ELOOP, Step::CheckBulletin, pathOf(target));
    followLink(target, st);
    found = lstat(pathOf(target).c_str(), &st) == 0;
    if (!found && errno != ENOENT) failErrno(errno, Step::CheckBulletin, pathOf(target));
  }
  target.directory = openDirectory(target.dir);
  if (fstat(target.directory.fd, &target.dirStatus) != 0) {
    failErrno(errno, Step::CheckBulletin, dirPath(target.dir));
  }
  target.exists = found;
  if (!found) return;
  if (!S_ISREG(st.st_mode))
    fail(AccessError, Step::CheckBulletin, pathOf(target), "not a regular file");
  // Another user's file in a shared directory is not the board's to replace.
  requireTrusted(target.dirStatus, st, Step::CheckBulletin, pathOf(target));
  if (faccessat(AT_FDCWD, pathOf(target).c_str(), W_OK, AT_EACCESS) != 0) {
    failErrno(errno, Step::CheckBulletin, pathOf(target));
  }
  // Only the permission bits: a set-user-ID, set-group-ID or sticky bit is never handed on.
  target.mode = st.st_mode & 0777;
  target.dropBits = (st.st_mode & 07000) != 0;
  target.id = {st.st_dev, st.st_ino};
  target.owner = st.st_uid;
  target.group = st.st_gid;
  // A new file renamed over this one would leave its other names with the old chart, or lose
  // its extended attributes, or (but for root) its owner: it is rewritten in place instead. (No
  // link at all: another run of the board renamed its new file over it as it was looked at.) Not
  // so a file with another name in a shared directory: that name may be another user's link to a
  // file of the board user's or root's, which no chart may overwrite.
  const uid_t user = geteuid();
  target.linkedInShared = st.st_nlink > 1 && sharedDirectory(target.dirStatus);
  if (!target.linkedInShared && (st.st_nlink > 1 || (user != 0 && st.st_uid != user) ||
                                 hasExtendedAttributes(pathOf(target)))) {
    target.inPlace = openInPlace(target, Step::CheckBulletin);
    return;
  }
  // A new file gets this user's group, or the directory's when the directory is set-group-ID.
  const bool dirGroup = (target.dirStatus.st_mode & S_ISGID) != 0;
  const gid_t newGroup = dirGroup ? target.dirStatus.st_gid : getegid();
  target.handOver = st.st_uid != user || st.st_gid != newGroup;
}

// Returns true when `a` and `b`, both examined, lead to one file: the same existing file, or the
// same missing name in the same directory.
bool sameTarget(const Target& a, const Target& b) {
  if (a.exists || b.exists) return a.exists && b.exists && sameFile(a.id, b.id);
  return a.name == b.name && sameFile({a.dirStatus.st_dev, a.dirStatus.st_ino},
                                      {b.dirStatus.st_dev, b.dirStatus.st_ino});
}

}  // namespace

FileHandle openInPlace(const Target& target, Step step) {
  const int flags =
      O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | (target.exists ? 0 : O_CREAT);
  FileHandle file(openPastLease(target.directory.fd, target.name.c_str(), flags, target.mode,
                                deadlineAfter(LeaseWaitSeconds)));
  if (file.fd < 0 && errno == EWOULDBLOCK) {
    fail(PermissionDenied, step, pathOf(target), "leased by another program for 10 seconds");
  }
  if (file.fd < 0) failErrno(errno, step, pathOf(target));
  struct stat st;
  if (fstat(file.fd, &st) != 0) failErrno(errno, step, pathOf(target));
  if (!S_ISREG(st.st_mode)) fail(AccessError, step, pathOf(target), "not a regular file");
  if (target.exists && !sameFile({st.st_dev, st.st_ino}, target.id)) {
    fail(AccessError, step, pathOf(target), "replaced by another file meanwhile");
  }
  return file;
}

BulletinPlan planBulletins(const Argument& argument) {
  BulletinPlan plan;
  try {
    if (badName(argument)) fail(BadFileName, Step::CheckBulletin, argument.typed);
    // Directories as typed, matched ignoring case; the file names upper-cased.
    const std::size_t split = argument.typed.rfind('/') + 1;  // 0 when there is no directory
    const std::string dir =
        split == 0 ? "" : matchPath(argument.typed.substr(0, split), Step::CheckBulletin);
    const std::string stem = argument.upperCased.substr(split);
    plan.ansi.name = stem + ".ANS";
    plan.plain.name = stem + ".ASC";

    // Each name as it stands; the ones missing are looked for ignoring case, in one listing.
    std::vector<Target*> missing;
    std::vector<std::string> missingNames;
    for (Target* target : {&plan.ansi, &plan.plain}) {
      target->dir = dir;
      struct stat st;
      if (lstat(pathOf(*target).c_str(), &st) == 0) {
        examine(*target, st, true);
        continue;
      }
      if (errno != ENOENT) failErrno(errno, Step::CheckBulletin, pathOf(*target));
      missing.push_back(target);
      missingNames.push_back(target->name);
    }
    if (!missing.empty()) {
      const std::vector<std::string> found =
          findIgnoringCase(dir, missingNames, Step::CheckBulletin);
      for (std::size_t i = 0; i < missing.size(); ++i) {
        Target& target = *missing[i];
        struct stat st {};
        if (!found[i].empty()) {
          target.name = found[i];
          if (lstat(pathOf(target).c_str(), &st) != 0) {
            failErrno(errno, Step::CheckBulletin, pathOf(target));
          }
        }
        examine(target, st, !found[i].empty());
      }
    }
    plan.oneFile = sameTarget(plan.ansi, plan.plain);
  } catch (const Failure& failure) {
    plan.refusal = failure;
  }
  return plan;
}

}  // namespace wktally
