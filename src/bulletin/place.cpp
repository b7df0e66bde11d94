#include "bulletin/place.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "run/failure.h"
#include "run/waiting.h"

namespace wktally {

namespace {

// Prefix of the new file a bulletin is written to, beside it, before it is renamed over it.
constexpr const char* NewFilePrefix = ".wktally.";

// Names a board has for the new file of one bulletin: its own, then numbered ones for when
// another user holds a name in a shared directory.
constexpr int NewFileNames = 8;

// How long a rewrite in place waits for another board's lock on the bulletin, and how long apart
// it asks: a rewrite by another board holds it for well under a millisecond, and the wait goes on
// under the tally's lock, which other nodes wait for.
constexpr long RewriteLockWaitNanoseconds = 5 * 1000 * 1000;
constexpr timespec RewriteLockNap = {0, 100 * 1000};

// Returns the name of the new file for the bulletin `name`, the `number`th of the board whose tally
// is `board`. The tally's device and inode make it the board's own: only runs of that board, one
// at a time under its lock, use it, so one left by a killed run is simply removed, and no two
// boards sharing a bulletin ever meet on it.
std::string newFileName(const FileId& board, const std::string& name, int number) {
  char id[64];
  std::snprintf(id, sizeof id, number == 0 ? "%llx-%llx." : "%llx-%llx-%d.",
                static_cast<unsigned long long>(board.device),
                static_cast<unsigned long long>(board.inode), number);
  return NewFilePrefix + (id + name);
}

// Creates the new file `name` beside `target`, first removing a file of that name that the
// shared-directory rule lets this run use (one left by a killed run). Returns its descriptor, or
// -1 with errno set; EEXIST when the name is another user's and stays as it is.
int createNewFile(const Target& target, const std::string& name) {
  const int dirFd = target.directory.fd;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  const int fd = openat(dirFd, name.c_str(), flags, target.mode);
  if (fd >= 0 || errno != EEXIST) return fd;
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      trustedEntry(target.dirStatus, st.st_uid) && unlinkat(dirFd, name.c_str(), 0) == 0) {
    return openat(dirFd, name.c_str(), flags, target.mode);
  }
  errno = EEXIST;
  return -1;
}

// Takes the lock that orders boards' rewrites of the bulletin `fd` (the file `path`). Returns true
// once it is had, false when the rewrite goes on without it: a reader holds a read lock, which no
// board takes and so is never waited for, or the file system cannot lock. Throws when another
// board's rewrite holds it longer than the few milliseconds a rewrite takes, leaving the bulletin
// to that board rather than writing into its rewrite.
bool lockForRewrite(int fd, const std::string& path) {
  const timespec deadline = deadlineAfter({0, RewriteLockWaitNanoseconds});
  for (;;) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    if (fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_RDLCK) return false;
    if (reached(monotonicNow(), deadline)) {
      fail(PermissionDenied, Step::WriteBulletin, path, "being rewritten by another board");
    }
    nanosleep(&RewriteLockNap, nullptr);
  }
}

// Writes `text` into the open bulletin `fd` (the file `path`) from its start and cuts the file to
// its length. Boards sharing the bulletin may rewrite it in place at the same time, each under its
// own tally's lock: the write and the cut go together under a lock on the file itself, so that
// another rewrite's cut never lands between them (see lockForRewrite).
void rewrite(int fd, const std::string& text, const std::string& path) {
  const bool locked = lockForRewrite(fd, path);
  writeFully(fd, text.data(), text.size(), 0, Step::WriteBulletin, path);
  if (ftruncate(fd, off_t(text.size())) != 0) failErrno(errno, Step::WriteBulletin, path);
  if (locked) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    fcntl(fd, F_OFD_SETLK, &lock);
  }
}

// Makes sure the bulletin `fd` (the file `path`) has room for `size` bytes before any of them is
// written over its old text: the run's file-size limit allows that length, and the blocks are
// allocated, the file's length and bytes left as they are, where the file system can do so.
// Throws at the step of writing the bulletin when not; the file is then as it was.
void makeRoom(int fd, std::size_t size, const std::string& path) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      size > limit.rlim_cur) {
    failErrno(EFBIG, Step::WriteBulletin, path);
  }
  if (size == 0) return;
  int done;
  do {
    done = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size));
  } while (done != 0 && errno == EINTR);
  // A file system without the call (some network and FUSE ones) is written without it.
  if (done != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
    failErrno(errno, Step::WriteBulletin, path);
  }
}

// Returns true when the file `fd` was given `owner` and `group`: the change asked for, and made
// (a file system may report a change it ignored).
bool handOver(int fd, uid_t owner, gid_t group) {
  struct stat st;
  return fchown(fd, owner, group) == 0 && fstat(fd, &st) == 0 && st.st_uid == owner &&
         st.st_gid == group;
}

// Removes the new file `created` again.
void discard(NewFile& created) {
  unlinkat(created.dirFd, created.name.c_str(), 0);
  created.name.clear();
  created.file = FileHandle();
}

// Waits until `fd` is on the disk. A file system that cannot sync says EINVAL; a directory opened
// only for creating and renaming in it (see target.cpp) cannot be synced and says EBADF.
void syncFile(int fd, const std::string& path) {
  if (fd >= 0 && fsync(fd) != 0 && errno != EINVAL && errno != EBADF) {
    failErrno(errno, Step::SyncBulletin, path);
  }
}

// Returns true when the file whose status is `st`, found under a bulletin's name in place of the
// one the plan found, may go as that one would: the rule allows it in the directory whose status
// is `dir`, and it is a regular file with no other name (another board's bulletin, say, which
// that board renamed into place under a lock of its own).
bool mayGo(const struct stat& st, const struct stat& dir) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && trustedEntry(dir, st.st_uid);
}

// Records in `placed` how the rename of `created` onto `target`'s name is taken back: the old
// bulletin is at the new file's former name when `exchanged`, else that name is free.
void setAside(PlacedBulletin& placed, const NewFile& created, const Target& target,
              bool exchanged) {
  placed.dirFd = created.dirFd;
  placed.name = target.name;
  placed.aside = created.name;
  placed.exchanged = exchanged;
}

// Renames the new file `created` over `target`'s name in the same directory, never over what the
// plan did not see: where the bulletin was missing, onto a name still free (RENAME_NOREPLACE);
// where it existed, or a name was taken meanwhile, exchanged with what the name holds
// (RENAME_EXCHANGE), which is let go of only when it is the file examined or may go in its place
// (mayGo), and `placed` then holds it until its blocks may be freed. Returns false, with nothing
// removed and the name as it was, when the name holds something else. A file system without
// those renames (EINVAL) gets the same check just before a plain rename. Throws at 0003:0005
// when the system refuses.
bool renameIntoPlace(NewFile& created, const Target& target, PlacedBulletin& placed) {
  const int dir = created.dirFd;
  const char* from = created.name.c_str();
  const char* to = target.name.c_str();
  const std::string path = target.dir + target.name;
  if (!target.exists) {
    if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) {
      setAside(placed, created, target, false);
      return true;
    }
    if (errno != EEXIST && errno != EINVAL) failErrno(errno, Step::ReplaceBulletin, path);
  }
  if (errno != EINVAL || target.exists) {
    if (renameat2(dir, from, dir, to, RENAME_EXCHANGE) == 0) {
      // What the name held now has the new file's name: let go of there, or put back.
      FileHandle old(openat(dir, from, O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (old.fd >= 0 && fstat(old.fd, &st) == 0 &&
          ((target.exists && sameFile({st.st_dev, st.st_ino}, target.id)) ||
           mayGo(st, target.dirStatus))) {
        placed.old = std::move(old);
        setAside(placed, created, target, true);
        return true;
      }
      if (renameat2(dir, from, dir, to, RENAME_EXCHANGE) != 0) {
        failErrno(errno, Step::ReplaceBulletin, path);
      }
      return false;
    }
    // The name went meanwhile: looked at once more.
    if (errno == ENOENT) return false;
    if (errno != EINVAL) failErrno(errno, Step::ReplaceBulletin, path);
  }
  struct stat st;
  const bool there = fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (there && !(target.exists && sameFile({st.st_dev, st.st_ino}, target.id)) &&
      !mayGo(st, target.dirStatus)) {
    return false;
  }
  if (there) placed.old = FileHandle(openat(dir, to, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (renameat(dir, from, dir, to) != 0) failErrno(errno, Step::ReplaceBulletin, path);
  return true;  // a plain rename cannot be taken back
}

// Returns true when the entry `name` of `dir` is the file open as `fd`.
bool holds(int dir, const std::string& name, int fd) {
  struct stat entry, file;
  return fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &file) == 0 &&
         sameFile({entry.st_dev, entry.st_ino}, {file.st_dev, file.st_ino});
}

// Takes the new bulletin of `placed` back out of its name and removes it, the old bulletin back
// under that name, or the name free again where the bulletin was missing. What is not the run's
// own new file is never removed: were anything else found, it is left where it was.
void takeBack(PlacedBulletin& placed) {
  const int dir = placed.dirFd;
  const char* name = placed.name.c_str();
  const char* aside = placed.aside.c_str();
  if (placed.exchanged) {
    // The old bulletin back under its name; what comes out is removed when it is the new file.
    if (renameat2(dir, aside, dir, name, RENAME_EXCHANGE) != 0) return;
    if (holds(dir, placed.aside, placed.file.fd)) {
      unlinkat(dir, aside, 0);
    } else {
      renameat2(dir, aside, dir, name, RENAME_EXCHANGE);  // something else was there: put back
    }
    return;
  }
  // The name free again: what it holds moved aside, and removed when it is the new file.
  if (renameat2(dir, name, dir, aside, RENAME_NOREPLACE) != 0) return;
  if (holds(dir, placed.aside, placed.file.fd)) {
    unlinkat(dir, aside, 0);
  } else {
    renameat2(dir, aside, dir, name, RENAME_NOREPLACE);
  }
}

}  // namespace

NewFile::~NewFile() {
  if (!name.empty()) unlinkat(dirFd, name.c_str(), 0);
}

void writeReplacement(NewFile& created, Target& target, const FileId& board,
                      const std::string& text) {
  const std::string path = target.dir + target.name;
  if (target.inPlace.fd < 0) {
    std::string name;
    int fd = -1;
    int refusal = 0;
    for (int number = 0; number < NewFileNames && fd < 0; ++number) {
      name = newFileName(board, target.name, number);
      fd = createNewFile(target, name);
      refusal = fd < 0 ? errno : 0;
      if (fd < 0 && refusal != EEXIST) break;
    }
    // A name too long to take the prefix is no reason to deny the bulletin either, unless the
    // bulletin may not be written into.
    if (fd < 0 && (target.linkedInShared || (refusal != EEXIST && refusal != ENAMETOOLONG))) {
      failErrno(refusal, Step::CreateBulletin, target.dir + name);
    }
    if (fd >= 0) {
      created.dirFd = target.directory.fd;
      created.name = name;
      created.file = FileHandle(fd);
      // The owner and group go first: a change of owner clears the mode's set-ID bits. A file
      // that may not be written into takes the name with the owner it has.
      if (target.handOver && !handOver(fd, target.owner, target.group) && !target.linkedInShared) {
        discard(created);
      }
    }
    if (created.file.fd >= 0) {
      // The umask may have taken bits the old bulletin had; a new bulletin gets what it leaves.
      if (target.exists && fchmod(fd, target.mode) != 0) {
        failErrno(errno, Step::CreateBulletin, target.dir + name);
      }
      writeFully(fd, text.data(), text.size(), 0, Step::WriteBulletin, target.dir + name);
      return;
    }
    // No new file can carry what the old one has, or no name of the board's is free: the old
    // file is rewritten in place.
    target.inPlace = openInPlace(target, Step::CreateBulletin);
  }
  makeRoom(target.inPlace.fd, text.size(), path);
}

void putInPlace(NewFile& created, Target& target, const std::string& text, PlacedBulletin& placed) {
  placed.path = target.dir + target.name;
  if (created.name.empty()) {
    const int fd = target.inPlace.fd;
    rewrite(fd, text, placed.path);
    // A write by anyone but root clears the set-ID bits itself; root's keeps them unless told.
    if (target.dropBits && fchmod(fd, target.mode) != 0 && errno != EPERM) {
      failErrno(errno, Step::WriteBulletin, placed.path);
    }
    placed.file = std::move(target.inPlace);
    return;
  }
  if (!renameIntoPlace(created, target, placed)) {
    // Something took the name, or replaced the file, since the plan was confirmed: looked at once
    // more (unless it was already), and renamed over where the rule allows and nothing is lost.
    const FileId dir = {target.dirStatus.st_dev, target.dirStatus.st_ino};
    const bool again = !target.relooked;
    if (again) relook(target);
    placed.path = target.dir + target.name;
    if (!again || target.inPlace.fd >= 0 ||
        !sameFile(dir, {target.dirStatus.st_dev, target.dirStatus.st_ino}) ||
        !renameIntoPlace(created, target, placed)) {
      fail(AccessError, Step::ReplaceBulletin, placed.path, "replaced by another file meanwhile");
    }
  }
  placed.file = std::move(created.file);
  placed.renamed = true;
  created.name.clear();
}

PlacedBulletin::PlacedBulletin(PlacedBulletin&& other) noexcept
    : file(std::move(other.file)),
      path(std::move(other.path)),
      old(std::move(other.old)),
      renamed(other.renamed),
      dirFd(other.dirFd),
      name(std::move(other.name)),
      aside(std::move(other.aside)),
      exchanged(other.exchanged) {
  other.aside.clear();
}

PlacedBulletin& PlacedBulletin::operator=(PlacedBulletin&& other) noexcept {
  if (this != &other) {
    if (!aside.empty()) takeBack(*this);
    file = std::move(other.file);
    path = std::move(other.path);
    old = std::move(other.old);
    renamed = other.renamed;
    dirFd = other.dirFd;
    name = std::move(other.name);
    aside = std::move(other.aside);
    exchanged = other.exchanged;
    other.aside.clear();
  }
  return *this;
}

PlacedBulletin::~PlacedBulletin() {
  if (!aside.empty()) takeBack(*this);
}

void settleBulletin(PlacedBulletin& placed) {
  if (placed.aside.empty()) return;
  // The old bulletin under the new file's former name, checked to be it before it goes.
  if (placed.exchanged && holds(placed.dirFd, placed.aside, placed.old.fd)) {
    unlinkat(placed.dirFd, placed.aside.c_str(), 0);
  }
  placed.aside.clear();
}

void syncBulletin(const PlacedBulletin& placed) {
  syncFile(placed.file.fd, placed.path);
}

void syncDirectory(const Target& target) {
  syncFile(target.directory.fd, target.dir.empty() ? "." : target.dir);
}

}  // namespace wktally
