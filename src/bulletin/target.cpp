#include "bulletin/target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace wktally {

namespace {

// Links followed at most on the way from a bulletin's name to its file, as the kernel allows.
constexpr int MaxLinks = 40;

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

// Completes `target` from its name: links followed to the file they name (a link to nothing names
// the file to create), and whether that file exists, may be replaced, and with which bits.
// `found` says whether the name as given exists, with its lstat in `st`. Throws when either it or a
// link on the way may not be used in its directory (trustedEntry).
void examine(Target& target, struct stat st, bool found) {
  for (int links = 0; found && S_ISLNK(st.st_mode); ++links) {
    if (links == MaxLinks) failErrno(ELOOP, Step::CheckBulletin, pathOf(target));
    followLink(target, st);
    found = lstat(pathOf(target).c_str(), &st) == 0;
    if (!found && errno != ENOENT) failErrno(errno, Step::CheckBulletin, pathOf(target));
  }
  target.exists = found;
  if (!found) return;
  if (!S_ISREG(st.st_mode))
    fail(AccessError, Step::CheckBulletin, pathOf(target), "not a regular file");
  // Another user's file in a shared directory is not the board's to replace.
  requireTrustedIn(target.dir, st, Step::CheckBulletin, pathOf(target));
  if (faccessat(AT_FDCWD, pathOf(target).c_str(), W_OK, AT_EACCESS) != 0) {
    failErrno(errno, Step::CheckBulletin, pathOf(target));
  }
  // Only the permission bits: a set-user-ID, set-group-ID or sticky bit is never handed on.
  target.mode = st.st_mode & 0777;
  target.id = {st.st_dev, st.st_ino};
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

}  // namespace

BulletinPlan planBulletins(const Argument& argument) {
  BulletinPlan plan;
  try {
    if (badName(argument)) fail(BadFileName, Step::CheckBulletin, argument.typed);
    // Directories as typed, matched ignoring case; the file names upper-cased.
    const std::size_t split = argument.typed.rfind('/') + 1;  // 0 when there is no directory
    const std::string dir =
        split == 0 ? "" : matchPath(argument.typed.substr(0, split), Step::CheckBulletin);
    const std::string stem = argument.name.substr(split);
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
    for (Target* target : {&plan.ansi, &plan.plain}) {
      target->directory = openDirectory(target->dir);
    }
  } catch (const Failure& failure) {
    plan.refusal = failure;
  }
  return plan;
}

}  // namespace wktally
