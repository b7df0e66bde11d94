// The tally's two locks (tally_lock.h): the count's and the bulletins', each a lock of the tally's
// open file description on its own range and, where the file system does not carry locks between
// machines, a lock file beside the tally; who held a lock not had in time; the tally opened afresh
// under a lock file.
#include "tally/tally_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>

#include "files/lock_file.h"
#include "files/system.h"
#include "files/waiting.h"

namespace wktally {

namespace {

// The count's lock: the record's bytes. The bulletins' lock: the byte after them, which a count
// never takes.
constexpr off_t CountLockStart = 0;
constexpr off_t CountLockLength = off_t(RecordSize);
constexpr LockKind BulletinsLock = {F_WRLCK, off_t(RecordSize), 1};

// The lock files beside the tally, where they are needed: its name as found and these.
constexpr const char* CountLockSuffix = ".lock";
constexpr const char* BulletinsLockSuffix = ".bulletins.lock";

// Why a run leaves the bulletins to another.
constexpr const char* BulletinsBusy =
    "bulletins locked by another run for 10 seconds: left to that run, the call counted";

// Returns the count's lock of `type` (F_WRLCK, F_RDLCK).
LockKind countLock(short type) {
  return {type, CountLockStart, CountLockLength};
}

// Returns why the run's lock was not had by its deadline, given the lock that stood in its way
// then (F_OFD_GETLK's answer: its type, F_UNLCK when it is not known, and the holder's process ID,
// -1 or 0 when the system does not give it) on the tally `path`. Runs lock the tally for writing
// (for reading only where they could open it for nothing else, and then only for a moment), so a
// read lock that keeps a run out for the whole wait is some other program's.
std::string lockRefusal(const struct flock& holder, const std::string& path) {
  if (holder.l_type == F_WRLCK) return "locked by another run for 10 seconds";
  if (holder.l_type != F_RDLCK) return "locked for 10 seconds";
  const std::string by = holder.l_pid > 0 ? "process " + std::to_string(holder.l_pid)
                                          : "a process the system does not name";
  return "read-locked for 10 seconds by " + by +
         ", not by a run: the tally is readable by others (chmod o-rw " + path + ")";
}

// Opens the tally once more by its name beside the lock file just taken, into `tally.fresh`, with
// the access it was opened with, and asks for its size afresh: a file server's client (NFS, FUSE)
// then reads the record the server has, rather than what this machine kept of it from before
// another machine's write (its data dropped at the open, its size kept for a while otherwise).
// Where that cannot be had (no descriptor left, or the name holds another file), the file as
// opened serves.
void openFresh(TallyFile& tally) {
  const int access = fcntl(tally.file.fd, F_GETFL) & O_ACCMODE;
  FileHandle fresh(
      sys::openat(tally.dir.fd, tally.name.c_str(), access | TallyOpenFlags | O_NOFOLLOW));
  struct statx st;
  if (fresh.fd >= 0 &&
      sys::statx(fresh.fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_INO | STATX_SIZE, &st) ==
          0 &&
      sameFile({makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino}, tally.id)) {
    tally.fresh = std::move(fresh);
  }
}

}  // namespace

int recordFd(const TallyFile& tally) {
  return tally.fresh.fd >= 0 ? tally.fresh.fd : tally.file.fd;
}

void lockCount(TallyFile& tally, short type, const timespec& deadline, Step step) {
  const LockKind kind = countLock(type);
  const int err = lockWithin(tally.file.fd, kind, deadline);
  // A file system that cannot lock at all says EINVAL: the file cannot be had as wanted.
  if (err == EINVAL) fail(PermissionDenied, step, tally.path, "file system cannot lock it");
  if (err == EAGAIN) {
    // Who holds it now.
    struct flock holder = lockRequest(kind, type);
    if (sys::fcntlLock(tally.file.fd, F_OFD_GETLK, &holder) != 0) holder.l_type = F_UNLCK;
    fail(PermissionDenied, step, tally.path, lockRefusal(holder, tally.path).c_str());
  }
  if (err != 0) failErrno(err, step, tally.path);
  if (!tally.lockFiles) return;
  const std::string name = tally.name + CountLockSuffix;
  if (takeLockFile(tally.countLock, tally.dir.fd, tally.dirStatus, name, LockWaitSeconds,
                   deadline) != 0) {
    unlock(tally.file.fd, kind);
    const std::string reason = "locked by a run on another machine for 10 seconds (" + name + ")";
    fail(PermissionDenied, step, tally.path, reason.c_str());
  }
  openFresh(tally);
}

int releaseCount(TallyFile& tally) {
  int err = 0;
  if (tally.fresh.fd >= 0) {
    if (sys::fdatasync(tally.fresh.fd) != 0 && errno != EINVAL) err = errno;
    tally.fresh.reset();
  }
  dropLockFile(tally.countLock);
  unlock(tally.file.fd, countLock(F_UNLCK));
  return err;
}

void unlockTally(TallyFile& tally) {
  const int err = releaseCount(tally);
  // The tally's directory is needed for its lock files alone, and closed outside the lock.
  if (!tally.lockFiles) tally.dir.reset();
  if (err != 0) failErrno(err, Step::SyncTally, tally.path);
}

void lockBulletins(TallyFile& tally, TallyRecord& record) {
  const timespec deadline = deadlineAfter({LockWaitSeconds, 0});
  const int err = lockWithin(tally.file.fd, BulletinsLock, deadline);
  if (err == EAGAIN) fail(PermissionDenied, Step::CheckBulletin, tally.path, BulletinsBusy);
  if (err != 0) failErrno(err, Step::CheckBulletin, tally.path);
  try {
    if (tally.lockFiles) {
      const std::string name = tally.name + BulletinsLockSuffix;
      if (takeLockFile(tally.bulletinsLock, tally.dir.fd, tally.dirStatus, name, LockWaitSeconds,
                       deadline) != 0) {
        fail(PermissionDenied, Step::CheckBulletin, tally.path, BulletinsBusy);
      }
    }
    // Every call counted so far, among them those of the runs that counted while this one looked
    // up its bulletins.
    lockCount(tally, F_RDLCK, deadline, Step::CheckBulletin);
    RecordBytes bytes{};
    const int readErr = readFully(recordFd(tally), bytes.data(), bytes.size(), 0);
    releaseCount(tally);
    if (readErr != 0) failErrno(readErr, Step::CheckBulletin, tally.path);
    record = decodeRecord(bytes);
  } catch (const Failure&) {
    unlockBulletins(tally);
    throw;
  }
}

void unlockBulletins(TallyFile& tally) {
  dropLockFile(tally.bulletinsLock);
  unlock(tally.file.fd, BulletinsLock);
}

}  // namespace wktally
