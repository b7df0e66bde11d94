// Rewriting a bulletin in place (rewrite.h).
#include "bulletin/rewrite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>

#include "files/files.h"
#include "files/system.h"
#include "files/waiting.h"
#include "run/failure.h"

namespace wktally {

namespace {

// How long a rewrite in place waits for another board's lock on the bulletin, and how long apart
// it asks. A rewrite by another board holds it for well under a millisecond, but a board the
// system preempts while it holds the lock (a loaded machine) may keep it several milliseconds;
// the wait goes on under the tally's lock, which other nodes wait for up to 10 seconds, so even
// this much is nothing beside that.
constexpr long RewriteLockWaitNanoseconds = 50L * 1000 * 1000;
constexpr long RewriteLockNapNanoseconds = 100L * 1000;

// Takes the turn of this board to rewrite the bulletin `fd` (the file `path`) in place, waiting
// up to 50 milliseconds (RewriteLockWaitNanoseconds) for another board's: first flock's lock,
// which boards alone take and a reader's fcntl lock never touches, so that boards take turns
// whatever a reader holds; then fcntl's write lock, which keeps out readers that lock before
// they read, where no reader holds a read lock already (a reader is never waited for, and never
// delays a call). Returns true when the fcntl lock is held too. Throws when another board or
// program keeps the bulletin past the wait, leaving it to that one rather than writing into its
// rewrite; a file system that cannot lock is written without.
bool lockForRewrite(int fd, const std::string& path) {
  const Retry retry{deadlineAfter({0, RewriteLockWaitNanoseconds}), RewriteLockNapNanoseconds};
  while (sys::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) break;  // no such lock here
    if (!again(retry)) {
      fail(PermissionDenied, Step::WriteBulletin, path, "being rewritten by another board");
    }
  }
  for (;;) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (sys::fcntlLock(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    if (sys::fcntlLock(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_RDLCK) return false;
    if (!again(retry)) {
      sys::flock(fd, LOCK_UN);
      fail(PermissionDenied, Step::WriteBulletin, path, "being rewritten by another board");
    }
  }
}

}  // namespace

void makeRoom(int fd, std::size_t size, const std::string& path) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      size > limit.rlim_cur) {
    failErrno(EFBIG, Step::WriteBulletin, path);
  }
  if (size == 0) return;
  int done;
  do {
    done = sys::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size));
  } while (done != 0 && errno == EINTR);
  // A file system without the call (some network and FUSE ones) is written without it.
  if (done != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
    failErrno(errno, Step::WriteBulletin, path);
  }
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the text, then the file, as elsewhere
void rewrite(int fd, const std::string& text, const std::string& path, Before* before) {
  const bool locked = lockForRewrite(fd, path);
  int err = 0;
  if (before != nullptr) {
    before->started = true;
    struct stat st;
    if (sys::fstat(fd, &st) != 0) err = errno;
    std::string old(err == 0 ? std::size_t(st.st_size) : 0, '\0');
    std::size_t got = 0;
    const int read = err == 0 ? readFully(fd, old.data(), old.size(), 0, &got) : 0;
    // A bulletin open only for writing (this user may not read it) cannot be put back.
    before->read = err == 0 && read == 0;
    if (read != 0 && read != EBADF) err = read;
    old.resize(got);
    before->text = std::move(old);
  }
  if (err == 0) err = writeFully(fd, text.data(), text.size(), 0);
  const int cut = err == 0 && sys::ftruncate(fd, off_t(text.size())) != 0 ? errno : 0;
  if (locked) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    sys::fcntlLock(fd, F_OFD_SETLK, &lock);
  }
  sys::flock(fd, LOCK_UN);
  if (err != 0 || cut != 0) failErrno(err != 0 ? err : cut, Step::WriteBulletin, path);
}

}  // namespace wktally
