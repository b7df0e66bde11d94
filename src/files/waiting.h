// Waits bounded by a deadline on the monotonic clock: for a lock of an open file description on
// some bytes of a file, and for an open that waits out a lease another program (a file server)
// holds on a file.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <time.h>

namespace wktally {

// Returns the time now on the monotonic clock.
timespec monotonicNow();

// Returns the time `after` (seconds and nanoseconds) from now on the monotonic clock.
timespec deadlineAfter(const timespec& after);

// Returns true when `now` is at or past `deadline`.
bool reached(const timespec& now, const timespec& deadline);

// An attempt tried again until a deadline on the monotonic clock, with a nap between tries.
struct Retry {
  timespec deadline;
  long napNanoseconds;  // less than a second
};

// Called after an attempt that did not succeed: returns false once `retry`'s deadline has passed,
// else naps (never past the deadline) and returns true, for the attempt to be made again. Keeps
// errno as it was.
bool again(const Retry& retry);

// Returns openat(dirFd, name, flags, mode), with O_NONBLOCK added, waiting out a lease another
// program holds on the file (a file server's oplock or delegation, which refuses a non-blocking
// open while it is broken) until `deadline`. The refused open itself asks the holder to let go.
// Returns -1 with errno EWOULDBLOCK when the lease outlasts the deadline, and at once when what
// refuses so is known to be no regular file (only a regular file has a lease).
int openPastLease(int dirFd, const char* name, int flags, mode_t mode, const timespec& deadline);

// How a lock is taken: fcntl's lock of an open file description (F_OFD_SETLK) on some bytes of a
// file, or flock's lock on the whole file, a lock of its own kind that neither waits for fcntl's
// nor keeps it out.
enum class LockBy { Range, WholeFile };

// A lock of an open file description: on some bytes of a file (fcntl), or on the whole file
// (flock, where `start` and `length` say nothing).
struct LockKind {
  short type;    // F_WRLCK (exclusive) or F_RDLCK (shared)
  off_t start;   // the first byte
  off_t length;  // how many bytes; 0: to the end of the file, however long it grows
  LockBy by = LockBy::Range;
};

// Returns the request of the range lock `kind` as fcntl takes it, of type `type` (F_UNLCK to let
// it go).
struct flock lockRequest(const LockKind& kind, short type);

// Takes `kind` on `fd` at once when it is free, else waits for it until `deadline` on the monotonic
// clock. The wait blocks (F_OFD_SETLKW, or flock without LOCK_NB) under a timer of its own, on the
// monotonic clock, that raises the first real-time signal at the deadline and every few
// milliseconds after it, that signal let through for the wait alone: neither an inherited signal
// mask or disposition nor an inherited timer can stretch it, and SIGALRM stays as the run holds
// it, so that a board's own alarm waits until the lock is let go instead of being lost. Without a
// timer (none to be had) it asks again every few milliseconds. Its calls go through the seam of
// system.h. Returns 0, EAGAIN once the deadline passed, or the error the system gave (EINVAL,
// ENOLCK or EOPNOTSUPP: the file system cannot lock).
int lockWithin(int fd, const LockKind& kind, const timespec& deadline);

// Lets go of `kind` on `fd`.
void unlock(int fd, const LockKind& kind);

}  // namespace wktally
