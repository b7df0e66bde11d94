// Rewriting a bulletin in place (rewrite.h).
#include "bulletin/rewrite.h"

#include <fcntl.h>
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
    if (sys::fcntlLock(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    if (sys::fcntlLock(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_RDLCK) return false;
    if (!again(retry)) {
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

std::string readWhole(int fd, bool& readable, const std::string& path) {
  struct stat st;
  if (sys::fstat(fd, &st) != 0) failErrno(errno, Step::WriteBulletin, path);
  std::string text(std::size_t(st.st_size), '\0');
  std::size_t got = 0;
  const int err = readFully(fd, text.data(), text.size(), 0, &got);
  readable = err != EBADF;
  if (!readable) return "";
  if (err != 0) failErrno(err, Step::WriteBulletin, path);
  text.resize(got);
  return text;
}

void rewrite(int fd, const std::string& text, const std::string& path) {
  const bool locked = lockForRewrite(fd, path);
  const int err = writeFully(fd, text.data(), text.size(), 0);
  const int cut = err == 0 && sys::ftruncate(fd, off_t(text.size())) != 0 ? errno : 0;
  if (locked) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    sys::fcntlLock(fd, F_OFD_SETLK, &lock);
  }
  if (err != 0 || cut != 0) failErrno(err != 0 ? err : cut, Step::WriteBulletin, path);
}

}  // namespace wktally
