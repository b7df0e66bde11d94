// Finding where a bulletin goes: its directory walked to, its name matched ignoring case, links
// followed as far as the shared-directory rule allows, and what stands there checked.
#include "bulletin/target.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bulletin/replacement.h"
#include "files/system.h"
#include "files/waiting.h"
#include "files/walk.h"

namespace wktally {

namespace {

// How long an open for rewriting in place waits out a lease another program holds on the file
// (the same time a run waits for the tally's lock and lease).
constexpr time_t LeaseWaitSeconds = 10;

// Returns the path of `target`'s file.
std::string pathOf(const Target& target) {
  return target.dir + target.name;
}

// Returns the directory `at` ended in, open for creating, renaming and syncing in it. A directory
// this user may write and search but not read stays open only for creating and renaming.
FileHandle openDirectory(Walked& at) {
  FileHandle handle(sys::openat(at.dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.fd < 0 && errno != EACCES) {
    failErrno(errno, Step::CheckBulletin, at.dirPath.empty() ? "." : at.dirPath);
  }
  return handle.fd >= 0 ? std::move(handle) : std::move(at.dir);
}

// Returns true when the file `at` found has extended attributes, ACLs among them, or when that
// cannot be told: a new file would not have them. A file system without them has none. Asked
// through the handle the walk holds, never by the file's path.
bool hasExtendedAttributes(const Walked& at) {
  const std::string self = "/proc/self/fd/" + std::to_string(at.file.fd);
  ssize_t size = listxattr(self.c_str(), nullptr, 0);
  if (size < 0 && errno == ENOENT) {
    // No /proc (a jail): the file itself, opened for reading, if it is still the one found.
    const FileHandle file(sys::openat(at.dir.fd, at.name.c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (file.fd < 0 || sys::fstat(file.fd, &st) != 0 ||
        !sameFile({st.st_dev, st.st_ino}, {at.status.st_dev, at.status.st_ino})) {
      return true;
    }
    size = flistxattr(file.fd, nullptr, 0);
  }
  return size > 0 || (size < 0 && errno != ENOTSUP);
}

// Returns `target`'s file opened for rewriting in place, once: created with its mode, exclusively,
// when it is missing, and then, made by root in another user's directory (handsCreatedOver), given
// to that user and the directory's group before anything is written into it. Returns an empty
// handle with errno set when the system refuses; throws at `step` when a lease another program
// holds on it outlasts the wait.
FileHandle openOnce(const Target& target, Step step) {
  // Open for reading too where this user may read it, so that the run holds the old text and can
  // put it back (see place.cpp).
  const int flags =
      O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | (target.exists ? 0 : O_CREAT | O_EXCL);
  const timespec deadline = deadlineAfter({LeaseWaitSeconds, 0});
  FileHandle file(openPastLease(target.directory.fd, target.name.c_str(), O_RDWR | flags,
                                target.mode, deadline));
  if (file.fd < 0 && errno == EACCES) {
    file.reset(openPastLease(target.directory.fd, target.name.c_str(), O_WRONLY | flags,
                             target.mode, deadline));
  }
  if (file.fd < 0 && errno == EWOULDBLOCK) {
    fail(PermissionDenied, step, pathOf(target), "leased by another program for 10 seconds");
  }
  if (file.fd >= 0 && !target.exists && handsCreatedOver(target.dirStatus)) {
    // Where the system refuses the change (root squashed to nobody on a file server, say), the
    // bulletin stays as it was made, as it would without the hand-over.
    const int refused = sys::fchown(file.fd, target.dirStatus.st_uid, target.dirStatus.st_gid);
    static_cast<void>(refused);
  }
  return file;
}

// Returns `file`, opened as `target`'s file for rewriting in place, once it is checked to be a
// regular file and, when the target existed, the one found. Throws at `step` when it is not.
FileHandle checkedInPlace(FileHandle file, const Target& target, Step step) {
  struct stat st;
  if (sys::fstat(file.fd, &st) != 0) failErrno(errno, step, pathOf(target));
  if (!S_ISREG(st.st_mode)) fail(AccessError, step, pathOf(target), "not a regular file");
  if (target.exists && !sameFile({st.st_dev, st.st_ino}, target.id)) {
    fail(AccessError, step, pathOf(target), "replaced by another file meanwhile");
  }
  return file;
}

// Returns `target`'s file opened for rewriting in place and checked (checkedInPlace); throws at
// `step` for any refusal.
FileHandle openChecked(const Target& target, Step step) {
  FileHandle file = openOnce(target, step);
  if (file.fd < 0) failErrno(errno, step, pathOf(target));
  return checkedInPlace(std::move(file), target, step);
}

// Throws at 0003:0001 unless the file `at` found can be replaced: a regular file this user may
// write.
void requireReplaceable(const Walked& at) {
  if (!S_ISREG(at.status.st_mode)) {
    fail(AccessError, Step::CheckBulletin, shownPath(at), "not a regular file");
  }
  if (sys::faccessat(at.dir.fd, at.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    failErrno(errno, Step::CheckBulletin, shownPath(at));
  }
}

// Inode flags that keep a file, or the entries of a directory, from being replaced or removed,
// with the letter chattr knows each by.
struct KeepingFlag {
  int flag;
  char letter;
  const char* name;
};
constexpr KeepingFlag KeepingFlags[] = {{FS_IMMUTABLE_FL, 'i', "immutable"},
                                        {FS_APPEND_FL, 'a', "append-only"}};

// Throws at 0003:0005, before any new file is made, when the open file `fd` (`path`, the bulletin
// or, when `directory`, its directory) has a flag that would keep the run from replacing the
// bulletin or removing its new files; the reason names the flag and the remedy. A file whose
// flags cannot be asked (a file system without them, a directory open only as a place) has none.
void refuseKept(int fd, const std::string& path, bool directory) {
  int flags = 0;
  if (fd < 0 || sys::getInodeFlags(fd, &flags) != 0) return;
  for (const KeepingFlag& kept : KeepingFlags) {
    if ((flags & kept.flag) == 0) continue;
    const std::string reason = std::string(directory ? "the directory is " : "") + kept.name +
                               " (chattr +" + kept.letter + "), so " +
                               (directory ? "no file in it can be replaced or removed"
                                          : "it can be neither replaced nor rewritten") +
                               ": chattr -" + kept.letter + " " + (path.empty() ? "." : path) +
                               " lets the board do so";
    fail(AccessError, Step::ReplaceBulletin, path.empty() ? "." : path, reason.c_str());
  }
}

// Refuses the regular file `at` found when it is immutable or append-only (refuseKept), asked
// through the file opened for reading, if it is still the one found.
void refuseKeptFile(const Walked& at) {
  if (!S_ISREG(at.status.st_mode)) return;
  const FileHandle file(sys::openat(at.dir.fd, at.name.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (file.fd < 0 || sys::fstat(file.fd, &st) != 0 ||
      !sameFile({st.st_dev, st.st_ino}, {at.status.st_dev, at.status.st_ino})) {
    return;
  }
  refuseKept(file.fd, shownPath(at), false);
}

// Opens `target`'s file for rewriting in place into `target.inPlace`, checked to be a regular file
// (checkedInPlace). Returns false, opening nothing, when the name holds another file than the one
// examined: the look-up runs outside every lock, so another node may rename its new file over the
// bulletin between the walk and this open.
bool openForRewrite(Target& target) {
  FileHandle file = openOnce(target, Step::CheckBulletin);
  if (file.fd < 0) failErrno(errno, Step::CheckBulletin, pathOf(target));
  struct stat opened;
  if (sys::fstat(file.fd, &opened) == 0 && !sameFile({opened.st_dev, opened.st_ino}, target.id)) {
    return false;
  }
  target.inPlace = checkedInPlace(std::move(file), target, Step::CheckBulletin);
  return true;
}

// Makes `target` the existing file the walk `at` found (examine): checks it can be replaced
// (requireReplaceable) and decides with which bits, and how (decideReplacement): the file opened
// for rewriting in place, or the owner and group a new file must be handed. Returns false when
// the file was replaced before it could be opened in place (openForRewrite).
bool examineExisting(Target& target, Walked& at) {
  refuseKeptFile(at);
  requireReplaceable(at);
  const struct stat& st = at.status;
  // Only the permission bits: a set-user-ID, set-group-ID or sticky bit is never handed on.
  target.mode = st.st_mode & 0777;
  target.dropBits = (st.st_mode & 07000) != 0;
  target.id = {st.st_dev, st.st_ino};
  target.owner = st.st_uid;
  target.group = st.st_gid;
  const bool attributes = hasExtendedAttributes(at);
  target.directory = openDirectory(at);
  const Replacement how =
      decideReplacement(st, target.dirStatus, {geteuid(), getegid()}, attributes);
  target.linkedInShared = linkedInShared(st, target.dirStatus);
  target.handOver = how == Replacement::RenameHandingOver;
  if (how == Replacement::RewriteInPlace) return openForRewrite(target);
  // Replaced by a new file, which the directory must let the run rename and remove.
  refuseKept(target.directory.fd, target.dir, true);
  return true;
}

// Makes `target` what the walk `at` found: the file to replace (examineExisting), or the name to
// create, in the directory `at` ended in. The walk has applied the shared-directory rule to every
// entry on the way and to the file. Returns false when the file found was replaced meanwhile.
bool examine(Target& target, Walked at) {
  const bool relooked = target.relooked;
  target = Target();
  target.relooked = relooked;
  target.dir = at.dirPath;
  target.name = at.name;
  target.dirStatus = at.dirStatus;
  target.exists = at.exists;
  if (at.exists) return examineExisting(target, at);
  target.directory = openDirectory(at);
  refuseKept(target.directory.fd, target.dir, true);
  return true;
}

// Returns a walk standing in `target`'s directory at its name, to look the name up from there.
Walked walkedAt(const Target& target) {
  Walked at;
  at.dir = FileHandle(sys::dupCloexec(target.directory.fd));
  if (at.dir.fd < 0) failErrno(errno, Step::CheckBulletin, pathOf(target));
  at.dirStatus = target.dirStatus;
  at.dirPath = target.dir;
  at.name = target.name;
  return at;
}

// Returns true when `target`'s name no longer leads to what it was found to be: a file now where
// it was missing, or another file (or none) where it existed. Anything but a regular file is
// another file, whatever its inode: a link made there may have the inode of the file removed.
bool changed(const Target& target) {
  struct stat st;
  if (sys::fstatat(target.directory.fd, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return target.exists;
  }
  return !target.exists || !S_ISREG(st.st_mode) || !sameFile({st.st_dev, st.st_ino}, target.id);
}

// Refuses `target` when it is the tally file.
void refuseTally(const Target& target, const FileId& tally) {
  if (target.exists && sameFile(target.id, tally)) {
    fail(AccessError, Step::CheckBulletin, pathOf(target), "is the tally file");
  }
}

// Returns true when `a` and `b`, both examined, lead to one file: the same existing file, or the
// same missing name in the same directory.
bool sameTarget(const Target& a, const Target& b) {
  if (a.exists || b.exists) return a.exists && b.exists && sameFile(a.id, b.id);
  return a.name == b.name && sameFile({a.dirStatus.st_dev, a.dirStatus.st_ino},
                                      {b.dirStatus.st_dev, b.dirStatus.st_ino});
}

}  // namespace

void relook(Target& target) {
  target.relooked = true;
  Walked at = walkedAt(target);
  walkFinal(at, Step::CheckBulletin);
  if (!examine(target, std::move(at))) {
    fail(AccessError, Step::CheckBulletin, pathOf(target), "replaced by another file meanwhile");
  }
}

FileHandle openInPlace(Target& target, Step step) {
  FileHandle file = openOnce(target, step);
  if (file.fd < 0 && errno == EEXIST && !target.relooked) {
    // Something took the missing name since it was looked up: it is looked at as any file found,
    // under the same rule, and written in place only when it may be.
    relook(target);
    if (target.inPlace.fd >= 0) return std::move(target.inPlace);
    return openChecked(target, step);
  }
  if (file.fd < 0) failErrno(errno, step, pathOf(target));
  return checkedInPlace(std::move(file), target, step);
}

bool confirmTargets(Target& ansi, Target& plain, const FileId& tally) {
  for (Target* target : {&ansi, &plain}) {
    if (changed(*target)) relook(*target);
  }
  // A bulletin that is the tally file itself, under another name, is never written over it.
  refuseTally(ansi, tally);
  refuseTally(plain, tally);
  return sameTarget(ansi, plain);
}

namespace {

// Makes `target` the file `name` in the directory the walk `dir` ended in, as examine finds it.
// One replaced between the walk and its open in place (openForRewrite) is looked up once more, and
// only a second change fails; the one look more under the lock (relook) is still to come.
void lookUp(Target& target, const Walked& dir, const std::string& name) {
  Walked at;
  at.dir = sameDirectory(dir, Step::CheckBulletin);
  at.dirStatus = dir.dirStatus;
  at.dirPath = dir.dirPath;
  at.name = name;
  walkFinal(at, Step::CheckBulletin);
  if (examine(target, std::move(at))) return;
  relook(target);
  target.relooked = false;
}

}  // namespace

BulletinPlan planBulletins(const Argument& argument) {
  BulletinPlan plan;
  try {
    // No command at all is the usual slip in a board's set-up: the reason says what is missing.
    if (argument.typed.empty()) fail(BadFileName, Step::CheckBulletin, "", MissingBase);
    if (badName(argument)) fail(BadFileName, Step::CheckBulletin, argument.typed);
    // Directories as typed, matched ignoring case, walked once for both; the file names
    // upper-cased, chosen ignoring case in one listing of that directory.
    const Walked dir = walkDirectories(argument.typed, Step::CheckBulletin);
    const std::string stem = argument.upperCased.substr(argument.typed.size() - dir.name.size());
    const std::vector<std::string> names =
        chooseNames(dir.dir.fd, dir.dirStatus, {stem + ".ANS", stem + ".ASC"}, Step::CheckBulletin,
                    dir.dirPath);
    lookUp(plan.ansi, dir, names[0]);
    lookUp(plan.plain, dir, names[1]);
    plan.oneFile = sameTarget(plan.ansi, plan.plain);
  } catch (const Failure& failure) {
    plan.refusal = failure;
  }
  return plan;
}

}  // namespace wktally
