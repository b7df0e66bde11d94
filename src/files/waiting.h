// Waits bounded by a deadline on the monotonic clock, and opens that wait out a lease another
// program (a file server) holds on a file.
#pragma once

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

}  // namespace wktally
