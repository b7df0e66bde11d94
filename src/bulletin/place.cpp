// Putting a bulletin in place: the new file made before the tally's lock, written, named and
// renamed over the old one under it, or the old file rewritten in place; the syncs after the
// unlock.
#include "bulletin/place.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/waiting.h"
#include "run/failure.h"

namespace wktally {

namespace {

// Prefix of the new file a bulletin is written to, beside it, before it is renamed over it.
constexpr const char* NewFilePrefix = ".wktally.";

// Names a board has for the new file of one bulletin: its own, then numbered ones for when
// another user holds a name in a shared directory.
constexpr int NewFileNames = 8;

// How long a rewrite in place waits for another board's lock on the bulletin, and how long apart
// it asks. A rewrite by another board holds it for well under a millisecond, but a board the
// system preempts while it holds the lock (a loaded machine) may keep it several milliseconds;
// the wait goes on under the tally's lock, which other nodes wait for up to 10 seconds, so even
// this much is nothing beside that.
constexpr long RewriteLockWaitNanoseconds = 50L * 1000 * 1000;
constexpr long RewriteLockNapNanoseconds = 100L * 1000;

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

// Throws the failure to make a new file for `target` for the system error `err`: named by the
// bulletin, the reason saying in which directory (the new file's own name is the board's affair).
[[noreturn]] void failCreate(int err, const Target& target) {
  std::string dir = target.dir.empty() ? "." : target.dir;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string reason = "cannot create a new file in " + dir + ": " + std::strerror(err);
  fail(errnoMessage(err), Step::CreateBulletin, target.dir + target.name, reason.c_str());
}

// Returns true when this run may name a file by its descriptor alone (linkat with AT_EMPTY_PATH),
// which takes CAP_DAC_READ_SEARCH; asked of the system once.
bool mayLinkByDescriptor() {
  static const bool may = [] {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].effective & CAP_TO_MASK(CAP_DAC_READ_SEARCH)) !=
               0;
  }();
  return may;
}

// Returns the name /proc gives the open file `fd`.
std::string procName(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// Returns true when the unnamed file `fd` can be given a name later: by its descriptor, or through
// /proc, which is there (a jail may lack it) and shows the file.
bool canName(int fd) {
  if (mayLinkByDescriptor()) return true;
  struct stat shown, file;
  return stat(procName(fd).c_str(), &shown) == 0 && fstat(fd, &file) == 0 &&
         sameFile({shown.st_dev, shown.st_ino}, {file.st_dev, file.st_ino});
}

// Gives the unnamed file `fd` the name `name` in the directory `dirFd`, which must be free.
// Returns 0, or the system's error (EEXIST when the name is taken).
int nameUnnamed(int fd, int dirFd, const std::string& name) {
  if (mayLinkByDescriptor()) {
    if (linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // ENOENT: the capability does not reach that far (a user namespace); /proc may still do.
    if (errno != ENOENT) return errno;
  }
  if (linkat(AT_FDCWD, procName(fd).c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// What a try at one of the board's names for a new file came to.
enum class Claim { Made, Taken, TooLong };

// Gives a new file the name `name` beside `target`: creates it, open in `made`, or, when
// `unnamed` is an unnamed file, names that one so; first removing a file of that name that the
// shared-directory rule lets this run use (one left by a killed run). Returns Taken when the name
// is another user's and stays as it is, TooLong when the directory takes no name that long.
// Throws at 0003:0003 when the system refuses otherwise.
Claim createNewFile(const Target& target, const std::string& name, int unnamed, FileHandle& made) {
  const int dirFd = target.directory.fd;
  const auto attempt = [&] {
    if (unnamed >= 0) return nameUnnamed(unnamed, dirFd, name);
    made = FileHandle(
        openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, target.mode));
    return made.fd >= 0 ? 0 : errno;
  };
  int err = attempt();
  struct stat st;
  if (err == EEXIST && fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      trustedEntry(target.dirStatus, st.st_uid) && unlinkat(dirFd, name.c_str(), 0) == 0) {
    err = attempt();
  }
  if (err == 0) return Claim::Made;
  if (err == EEXIST) return Claim::Taken;
  if (err == ENAMETOOLONG) return Claim::TooLong;
  failCreate(err, target);
}

// Takes the lock that orders boards' rewrites of the bulletin `fd` (the file `path`). Returns true
// once it is had, false when the rewrite goes on without it: a reader holds a read lock, which no
// board takes and so is never waited for, or the file system cannot lock. Throws when another
// board holds it for longer than 50 milliseconds (RewriteLockWaitNanoseconds), leaving the
// bulletin to that board rather than writing into its rewrite.
bool lockForRewrite(int fd, const std::string& path) {
  const Retry retry{deadlineAfter({0, RewriteLockWaitNanoseconds}), RewriteLockNapNanoseconds};
  for (;;) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    if (fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_RDLCK) return false;
    if (!again(retry)) {
      fail(PermissionDenied, Step::WriteBulletin, path, "being rewritten by another board");
    }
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
// into it: the owner and group first, as a change of owner clears the mode's set-ID bits. Returns
// false when that was refused and the target is rewritten in place instead; a file that may not be
// written into takes its name with the owner the new file has, and so does a missing bulletin's,
// which has no old file to be rewritten instead (as where no hand-over was asked for).
bool giveAway(int fd, const Target& target) {
  const Heir heir = heirOf(target);
  return !heir.handOver || handOver(fd, heir.owner, heir.group) || target.linkedInShared ||
         !target.exists;
}

// Gives up the new file `created`: removed again when it has a name, simply closed when not.
void discard(NewFile& created) {
  if (!created.name.empty()) unlinkat(created.dirFd, created.name.c_str(), 0);
  created.name.clear();
  created.unnamed = false;
  created.file = FileHandle();
}

// Returns true when the unnamed file `created` still suits `target`, which may have been looked
// at once more under the lock since it was made: it is in the target's directory, the target is
// not rewritten in place, and the file has the owner, group and bits the target asks for (given
// them anew where they differ, which only such a second look brings). A missing target takes only
// a file made for a missing one, whose bits the umask set as for any file created.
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
  if (created.mode != target.mode && fchmod(created.file.fd, target.mode) != 0) {
    failCreate(errno, target);
  }
  return true;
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

// Returns true when the file whose status is `st`, found under `target`'s name, may be renamed
// over: it is the file examined, or one that may go in its place (mayGo).
bool mayReplace(const struct stat& st, const Target& target) {
  return (target.exists && sameFile({st.st_dev, st.st_ino}, target.id)) ||
         mayGo(st, target.dirStatus);
}

// Links the unnamed new file `created` straight under `target`'s name, which must still be free,
// recording in `placed` how that is taken back. Returns false, with nothing changed, when the name
// is taken; throws at 0003:0003 when the system refuses the link.
bool linkIntoPlace(NewFile& created, const Target& target, PlacedBulletin& placed) {
  const int err = nameUnnamed(created.file.fd, target.directory.fd, target.name);
  if (err == EEXIST) return false;
  // The new file cannot be made there (its directory removed while the run waited, say).
  if (err != 0) failCreate(err, target);
  // Taken back, should that be needed, by way of the board's first name for its new file.
  placed.dirFd = target.directory.fd;
  placed.name = target.name;
  placed.aside = newFileName(created.board, target.name, 0);
  placed.exchanged = false;
  created.unnamed = false;
  return true;
}

// Renames the new file `created` onto `target`'s name, which must still be free
// (RENAME_NOREPLACE), recording in `placed` how that is taken back. Returns 0, EEXIST when the name
// is taken, or EINVAL when the file system has no such rename; throws at 0003:0005 for any other
// refusal.
int renameOntoFree(const NewFile& created, const Target& target, PlacedBulletin& placed) {
  const int dir = created.dirFd;
  if (renameat2(dir, created.name.c_str(), dir, target.name.c_str(), RENAME_NOREPLACE) == 0) {
    setAside(placed, created, target, false);
    return 0;
  }
  if (errno != EEXIST && errno != EINVAL) {
    failErrno(errno, Step::ReplaceBulletin, target.dir + target.name);
  }
  return errno;
}

// What an exchange of the new file with what a bulletin's name holds came to: done; refused, the
// name as it was (it holds what may not go, or nothing any more); or not had from the file system.
enum class Exchange { Done, Refused, Unsupported };

// Exchanges the new file `created` with what `target`'s name holds (RENAME_EXCHANGE), which is
// let go of only when it may be replaced (mayReplace), `placed` then holding it until its blocks
// may be freed; else it is put back. Throws at 0003:0005 when the system refuses a rename.
Exchange exchangeIntoPlace(const NewFile& created, const Target& target, PlacedBulletin& placed) {
  const int dir = created.dirFd;
  const char* from = created.name.c_str();
  const char* to = target.name.c_str();
  const std::string path = target.dir + target.name;
  if (renameat2(dir, from, dir, to, RENAME_EXCHANGE) != 0) {
    // The name went meanwhile: looked at once more.
    if (errno == ENOENT) return Exchange::Refused;
    if (errno == EINVAL) return Exchange::Unsupported;
    failErrno(errno, Step::ReplaceBulletin, path);
  }
  // What the name held now has the new file's name: let go of there, or put back.
  FileHandle old(openat(dir, from, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (old.fd >= 0 && fstat(old.fd, &st) == 0 && mayReplace(st, target)) {
    placed.old = std::move(old);
    setAside(placed, created, target, true);
    return Exchange::Done;
  }
  if (renameat2(dir, from, dir, to, RENAME_EXCHANGE) != 0) {
    failErrno(errno, Step::ReplaceBulletin, path);
  }
  return Exchange::Refused;
}

// Renames the new file `created` over `target`'s name with a plain rename, for a file system
// without the others, once what the name holds is checked to be free or a file that may be
// replaced (mayReplace), which `placed` then holds. Returns false, with nothing changed, when it
// is not; throws at 0003:0005 when the system refuses the rename.
bool renamePlainly(const NewFile& created, const Target& target, PlacedBulletin& placed) {
  const int dir = created.dirFd;
  const char* to = target.name.c_str();
  struct stat st;
  const bool there = fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (there && !mayReplace(st, target)) return false;
  if (there) placed.old = FileHandle(openat(dir, to, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (renameat(dir, created.name.c_str(), dir, to) != 0) {
    failErrno(errno, Step::ReplaceBulletin, target.dir + target.name);
  }
  return true;  // a plain rename cannot be taken back
}

// Renames the new file `created` over `target`'s name in the same directory, never over what the
// plan did not see: where the bulletin was missing, onto a name still free (renameOntoFree); where
// it existed, or a name was taken meanwhile, exchanged with what the name holds
// (exchangeIntoPlace); where the file system has neither rename, with a plain one after the same
// check (renamePlainly). An unnamed new file, for a missing bulletin, is linked straight under the
// bulletin's name (linkIntoPlace). Returns false, with nothing removed and the name as it was,
// when the name holds something else, or nothing any more where it held something. Throws at
// 0003:0003 when the system refuses the link, at 0003:0005 when it refuses a rename.
bool renameIntoPlace(NewFile& created, const Target& target, PlacedBulletin& placed) {
  if (created.unnamed) return linkIntoPlace(created, target, placed);
  if (!target.exists) {
    const int err = renameOntoFree(created, target, placed);
    if (err == 0) return true;
    if (err == EINVAL) return renamePlainly(created, target, placed);
  }
  const Exchange exchanged = exchangeIntoPlace(created, target, placed);
  if (exchanged == Exchange::Unsupported) return renamePlainly(created, target, placed);
  return exchanged == Exchange::Done;
}

// Gives a new file the first of the board's names for it beside `target` that can be had (see
// createNewFile): creates it, open in `made`, or names the unnamed file `unnamed` so; `name` is
// then set to that name. The board is the one whose tally is `board`. Returns Made, or how the
// last try came out: Taken when every name is another user's, TooLong. Throws at 0003:0003.
Claim claimNewName(const Target& target, const FileId& board, int unnamed, FileHandle& made,
                   std::string& name) {
  Claim claim = Claim::Taken;
  for (int number = 0; number < NewFileNames && claim == Claim::Taken; ++number) {
    const std::string tried = newFileName(board, target.name, number);
    claim = createNewFile(target, tried, unnamed, made);
    if (claim == Claim::Made) name = tried;
  }
  return claim;
}

// Throws at 0003:0003 for `target`, which has another name in a shared directory and so may not be
// rewritten in place, when no name was had for its new file (`claim`, not Made). A name too long
// to take the prefix, or every name taken, is no reason to deny any other bulletin: that one is
// rewritten in place instead.
void requireNewName(Claim claim, const Target& target) {
  if (target.linkedInShared) failCreate(claim == Claim::TooLong ? ENAMETOOLONG : EEXIST, target);
}

// Makes `created` a new file beside `target` under a name of the board's whose tally is `board`
// (claimNewName), given to whom it must go (giveAway) and, where the target exists, its permission
// bits. Returns false, with no new file left, when no name is to be had or the owner cannot be
// handed on: the target is then rewritten in place (requireNewName). Throws at 0003:0003.
bool makeNamedFile(NewFile& created, const Target& target, const FileId& board) {
  FileHandle made;
  const Claim claim = claimNewName(target, board, -1, made, created.name);
  if (claim != Claim::Made) {
    requireNewName(claim, target);
    return false;
  }
  created.dirFd = target.directory.fd;
  created.file = std::move(made);
  if (!giveAway(created.file.fd, target)) {
    discard(created);
    return false;
  }
  // The umask may have taken bits the old bulletin had; a new bulletin gets what it leaves.
  if (target.exists && fchmod(created.file.fd, target.mode) != 0) failCreate(errno, target);
  return true;
}

// Writes `text` into the bulletin `target` itself, opened for rewriting in place, and hands the
// file on to `placed`, which names it already. Takes the set-ID bits off where they must go.
void rewriteInPlace(Target& target, const std::string& text, PlacedBulletin& placed) {
  const int fd = target.inPlace.fd;
  rewrite(fd, text, placed.path);
  // A write by anyone but root clears the set-ID bits itself; root's keeps them unless told.
  if (target.dropBits && fchmod(fd, target.mode) != 0 && errno != EPERM) {
    failErrno(errno, Step::WriteBulletin, placed.path);
  }
  placed.file = std::move(target.inPlace);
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

void makeNewFile(NewFile& created, Target& target) {
  if (target.inPlace.fd >= 0) return;
  // The bits as the target has them, less the umask as for any file created; set whole below.
  FileHandle file(openat(target.directory.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, target.mode));
  // No unnamed files here (a file system or kernel without them, or any refusal, which the named
  // file made under the lock then meets and reports), or no way to name one: made under the lock.
  if (file.fd < 0 || !canName(file.fd)) return;
  if (!giveAway(file.fd, target)) {
    target.inPlace = openInPlace(target, Step::CreateBulletin);
    return;
  }
  struct stat st;
  if (fstat(file.fd, &st) != 0) failCreate(errno, target);
  // The umask may have taken bits the old bulletin had; a new bulletin gets what it leaves.
  const mode_t bits = st.st_mode & 07777;
  if (target.exists && bits != target.mode && fchmod(file.fd, target.mode) != 0) {
    failCreate(errno, target);
  }
  created.unnamed = true;
  created.forExisting = target.exists;
  created.dir = {target.dirStatus.st_dev, target.dirStatus.st_ino};
  created.owner = st.st_uid;
  created.group = st.st_gid;
  created.mode = target.exists ? target.mode : bits;
  created.file = std::move(file);
}

void writeReplacement(NewFile& created, Target& target, const FileId& board,
                      const std::string& text) {
  const std::string path = target.dir + target.name;
  created.board = board;
  if (created.unnamed && !suits(created, target)) discard(created);
  const bool readied =
      created.unnamed || (target.inPlace.fd < 0 && makeNamedFile(created, target, board));
  if (readied) {
    writeFully(created.file.fd, text.data(), text.size(), 0, Step::WriteBulletin, path);
    return;
  }
  // No new file can carry what the old one has, or no name of the board's is free: the old file
  // is rewritten in place.
  if (target.inPlace.fd < 0) target.inPlace = openInPlace(target, Step::CreateBulletin);
  makeRoom(target.inPlace.fd, text.size(), path);
}

void nameNewFile(NewFile& created, Target& target, const std::string& text) {
  if (!created.unnamed || !target.exists) return;
  FileHandle none;
  const Claim claim = claimNewName(target, created.board, created.file.fd, none, created.name);
  if (claim == Claim::Made) {
    created.unnamed = false;
    created.dirFd = target.directory.fd;
    return;
  }
  // As writeReplacement does when no name is to be had.
  requireNewName(claim, target);
  discard(created);
  target.inPlace = openInPlace(target, Step::CreateBulletin);
  makeRoom(target.inPlace.fd, text.size(), target.dir + target.name);
}

// Renames `created` over `target` after a first try found its name changed since the plan was
// confirmed: the target is looked at once more (unless it already was, the try then not made
// again), and the new file renamed over what is there where the rule allows and nothing is lost.
// Throws at 0003:0005 when it is not.
void renameAfterRelook(NewFile& created, Target& target, const std::string& text,
                       PlacedBulletin& placed) {
  const FileId dir = {target.dirStatus.st_dev, target.dirStatus.st_ino};
  const bool lookAgain = !target.relooked;
  if (lookAgain) relook(target);
  placed.path = target.dir + target.name;
  bool done = lookAgain && target.inPlace.fd < 0 &&
              sameFile(dir, {target.dirStatus.st_dev, target.dirStatus.st_ino});
  if (done) {
    // The directory as the second look opened it; an unnamed file takes a name beside what is
    // there now.
    created.dirFd = target.directory.fd;
    nameNewFile(created, target, text);
    done = target.inPlace.fd < 0 && renameIntoPlace(created, target, placed);
  }
  if (!done) {
    fail(AccessError, Step::ReplaceBulletin, placed.path, "replaced by another file meanwhile");
  }
}

void putInPlace(NewFile& created, Target& target, const std::string& text, PlacedBulletin& placed) {
  placed.path = target.dir + target.name;
  if (created.name.empty() && !created.unnamed) {
    rewriteInPlace(target, text, placed);
    return;
  }
  // Something took the name, or replaced the file, since the plan was confirmed.
  if (!renameIntoPlace(created, target, placed)) renameAfterRelook(created, target, text, placed);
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
