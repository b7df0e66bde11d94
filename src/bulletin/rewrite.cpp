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

// How long a rewrite in place waits for another board's lock on the bulletin. A rewrite by another
// board holds it for well under a millisecond, but a board the system preempts while it holds the
// lock (a loaded machine) may keep it several milliseconds; the wait goes on under the tally's
// lock, which other nodes wait for up to 10 seconds, so even this much is nothing beside that.
constexpr long RewriteLockWaitNanoseconds = 50L * 1000 * 1000;

// A board's turn to rewrite a bulletin: flock's lock on the whole file, which boards alone take and
// a reader's fcntl lock never touches. The rewrite's fcntl write lock on the whole file, which
// keeps out readers that lock before they read.
constexpr LockKind BoardsTurn = {F_WRLCK, 0, 0, LockBy::WholeFile};
constexpr LockKind ReadersOut = {F_WRLCK, 0, 0, LockBy::Range};

// Returns true when a reader's read lock stands on the bulletin `fd`, where a rewrite's write lock
// would wait for it.
bool readerHolds(int fd) {
  struct flock lock = lockRequest(ReadersOut, F_WRLCK);
  return sys::fcntlLock(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_RDLCK;
}

// Takes the turn of this board to rewrite the bulletin `fd` (the file `path`) in place, waiting
// up to 50 milliseconds (RewriteLockWaitNanoseconds) for another board's, both through lockWithin:
// first the boards' turn (BoardsTurn), so that boards take turns whatever a reader holds; then
// the write lock that keeps out readers (ReadersOut), where no reader holds a read lock already (a
// reader is never waited for, and never delays a call). Returns true when the write lock is held
// too. Throws when another board or program keeps the bulletin past the wait, leaving it to that
// one rather than writing into its rewrite; a file system that cannot lock is written without.
bool lockForRewrite(int fd, const std::string& path) {
  const timespec deadline = deadlineAfter({0, RewriteLockWaitNanoseconds});
  // Any error but EAGAIN: no such lock here.
  if (lockWithin(fd, BoardsTurn, deadline) == EAGAIN) {
    fail(PermissionDenied, Step::WriteBulletin, path, "being rewritten by another board");
  }
  if (readerHolds(fd)) return false;
  const int err = lockWithin(fd, ReadersOut, deadline);
  if (err == 0) return true;
  // A reader that came while another program's write lock was waited for is not waited for either.
  if (err != EAGAIN || readerHolds(fd)) return false;
  unlock(fd, BoardsTurn);
  fail(PermissionDenied, Step::WriteBulletin, path, "being rewritten by another board");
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
  if (locked) unlock(fd, ReadersOut);
  unlock(fd, BoardsTurn);
  if (err != 0 || cut != 0) failErrno(err != 0 ? err : cut, Step::WriteBulletin, path);
}

}  // namespace wktally
