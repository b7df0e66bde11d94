// A bulletin's new file (new_file.h): made, given its owner and bits, named, and given up.
#include "bulletin/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/system.h"
#include "run/failure.h"

namespace wktally {

namespace {

// Prefix of the new file a bulletin is written to, beside it, before it is put in place.
constexpr const char* NewFilePrefix = ".wktally.";

// Names a board has for the new file of one bulletin: its own, then numbered ones for when
// another user holds a name in a shared directory.
constexpr int NewFileNames = 8;

// Returns the name /proc gives the open file `fd`.
std::string procName(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// Returns true when the unnamed file `fd` can be given a name later: /proc is there (a jail may
// lack it) and shows the file.
bool canName(int fd) {
  struct stat shown, file;
  return stat(procName(fd).c_str(), &shown) == 0 && sys::fstat(fd, &file) == 0 &&
         sameFile({shown.st_dev, shown.st_ino}, {file.st_dev, file.st_ino});
}

// Returns true when the file `fd` was given `owner` and `group`: the change asked for, and made
// (a file system may report a change it ignored).
bool handOver(int fd, uid_t owner, gid_t group) {
  struct stat st;
  return sys::fchown(fd, owner, group) == 0 && sys::fstat(fd, &st) == 0 && st.st_uid == owner &&
         st.st_gid == group;
}

// Who a new file for a target must be given to, when it would not be theirs by itself.
struct Heir {
  bool handOver = false;
  uid_t owner = 0;
  gid_t group = 0;
};

// Returns who the new file of `target` goes to: the existing file's owner and group, as examined;
// for a missing one made by root in another user's directory, that user and the directory's
// group (handsCreatedOver).
Heir heirOf(const Target& target) {
  if (target.exists) return {target.handOver, target.owner, target.group};
  return {handsCreatedOver(target.dirStatus), target.dirStatus.st_uid, target.dirStatus.st_gid};
}

// Gives the new file `fd` of `target` to whom it must go (heirOf), before anything is written
// into it. Returns false when that was refused and the target is rewritten in place instead; a
// file that may not be written into takes its name with the owner the new file has, and so does a
// missing bulletin's, which has no old file to be rewritten instead.
bool giveAway(int fd, const Target& target) {
  const Heir heir = heirOf(target);
  return !heir.handOver || handOver(fd, heir.owner, heir.group) || target.linkedInShared ||
         !target.exists;
}

// Gives a new file the name `name` beside `target`: creates it, open in `made`, or, for the
// unnamed `created`, links that one so; first removing a file of that name that the
// shared-directory rule lets this run use (one left by a killed run). Throws at 0003:0003 when
// the system refuses other than for a name taken or too long.
Claim claimName(const Target& target, const std::string& name, const NewFile* created,
                FileHandle& made) {
  const int dirFd = target.directory.fd;
  const auto attempt = [&] {
    if (created != nullptr) return linkUnder(*created, dirFd, name);
    made.reset(
        sys::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, target.mode));
    return made.fd >= 0 ? 0 : errno;
  };
  int err = attempt();
  struct stat st;
  if (err == EEXIST && sys::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      trustedEntry(target.dirStatus, st.st_uid) && sys::unlinkat(dirFd, name.c_str(), 0) == 0) {
    err = attempt();
  }
  if (err == 0) return Claim::Made;
  if (err == EEXIST) return Claim::Taken;
  if (err == ENAMETOOLONG) return Claim::TooLong;
  failCreate(err, target);
}

// Gives a new file the first of the board's names beside `target` that can be had (claimName),
// `name` then set to it. Returns Made, or how the last try came out.
Claim claimFirst(const Target& target, const FileId& board, const NewFile* created,
                 FileHandle& made, std::string& name) {
  Claim claim = Claim::Taken;
  for (int number = 0; number < NewFileNames && claim == Claim::Taken; ++number) {
    const std::string tried = newFileName(board, target.name, number);
    claim = claimName(target, tried, created, made);
    if (claim == Claim::Made) name = tried;
  }
  return claim;
}

}  // namespace

std::string newFileName(const FileId& board, const std::string& name, int number) {
  char id[64];
  std::snprintf(id, sizeof id, number == 0 ? "%llx-%llx." : "%llx-%llx-%d.",
                static_cast<unsigned long long>(board.device),
                static_cast<unsigned long long>(board.inode), number);
  return NewFilePrefix + (id + name);
}

void failCreate(int err, const Target& target) {
  std::string dir = target.dir.empty() ? "." : target.dir;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string reason = "cannot create a new file in " + dir + ": " + std::strerror(err);
  fail(errnoMessage(err), Step::CreateBulletin, target.dir + target.name, reason.c_str());
}

bool makeUnnamed(NewFile& created, const Target& target) {
  // The bits as the target has them, less the umask as for any file created; set whole below.
  FileHandle file(
      sys::openat(target.directory.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, target.mode));
  // No unnamed files here (a file system or kernel without them, or any refusal, which the named
  // file made under the lock then meets and reports), or no way to name one: made under the lock.
  if (file.fd < 0 || !canName(file.fd)) return true;
  if (!giveAway(file.fd, target)) return false;
  struct stat st;
  if (sys::fstat(file.fd, &st) != 0) failCreate(errno, target);
  // The umask may have taken bits the old bulletin had; a new bulletin gets what it leaves.
  const mode_t bits = st.st_mode & 07777;
  if (target.exists && bits != target.mode && sys::fchmod(file.fd, target.mode) != 0) {
    failCreate(errno, target);
  }
  created.unnamed = true;
  created.forExisting = target.exists;
  created.dir = {target.dirStatus.st_dev, target.dirStatus.st_ino};
  created.owner = st.st_uid;
  created.group = st.st_gid;
  created.mode = target.exists ? target.mode : bits;
  created.file = std::move(file);
  return true;
}

bool suits(NewFile& created, const Target& target) {
  if (target.inPlace.fd >= 0 ||
      !sameFile(created.dir, {target.dirStatus.st_dev, target.dirStatus.st_ino})) {
    return false;
  }
  if (!target.exists) return !created.forExisting;
  const Heir heir = heirOf(target);
  if (heir.handOver && (heir.owner != created.owner || heir.group != created.group) &&
      !giveAway(created.file.fd, target)) {
    return false;
  }
  if (created.mode != target.mode && sys::fchmod(created.file.fd, target.mode) != 0) {
    failCreate(errno, target);
  }
  return true;
}

Claim makeNamed(NewFile& created, const Target& target, const FileId& board) {
  FileHandle made;
  const Claim claim = claimFirst(target, board, nullptr, made, created.name);
  if (claim != Claim::Made) return claim;
  created.file = std::move(made);
  if (!giveAway(created.file.fd, target)) {
    discard(created, target.directory.fd);
    return Claim::Taken;
  }
  // The umask may have taken bits the old bulletin had; a new bulletin gets what it leaves.
  if (target.exists && sys::fchmod(created.file.fd, target.mode) != 0) failCreate(errno, target);
  return Claim::Made;
}

Claim nameUnnamed(NewFile& created, const Target& target, const FileId& board) {
  FileHandle none;
  const Claim claim = claimFirst(target, board, &created, none, created.name);
  if (claim == Claim::Made) created.unnamed = false;
  return claim;
}

void requireNewName(Claim claim, const Target& target) {
  if (target.linkedInShared) failCreate(claim == Claim::TooLong ? ENAMETOOLONG : EEXIST, target);
}

int linkUnder(const NewFile& created, int dirFd, const std::string& name) {
  const int done = created.unnamed
                       ? sys::linkat(AT_FDCWD, procName(created.file.fd).c_str(), dirFd,
                                     name.c_str(), AT_SYMLINK_FOLLOW)
                       : sys::linkat(dirFd, created.name.c_str(), dirFd, name.c_str(), 0);
  return done == 0 ? 0 : errno;
}

bool holds(int dir, const std::string& name, int fd) {
  struct stat entry, file;
  return sys::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         sys::fstat(fd, &file) == 0 &&
         sameFile({entry.st_dev, entry.st_ino}, {file.st_dev, file.st_ino});
}

int removeEntry(int dir, const std::string& name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (sys::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  }
  return errno;
}

int discard(NewFile& created, int dirFd) {
  const int err = created.name.empty() ? 0 : removeEntry(dirFd, created.name);
  created = NewFile();
  return err;
}

}  // namespace wktally
