// The tally's two locks, as the tally file's own code (tally_file.cpp) takes them: the count's
// lock on the record's 38 bytes, under which the record is read and written, and the bulletins'
// lock on the byte after them, which a count never takes, each with its lock file beside the tally
// where the tally's file system does not carry locks between machines (sharesLocks). The run's
// own calls on them (unlockTally, lockBulletins, unlockBulletins) are declared in tally_file.h and
// made in tally_lock.cpp.
#pragma once

#include <fcntl.h>
#include <time.h>

#include "run/failure.h"
#include "tally/tally_file.h"

namespace wktally {

// How long a run waits for the count's lock, and for the bulletins' lock. A count holds its lock
// for microseconds and a bulletin write for about a millisecond, so a lock held for 10 seconds is
// one that something outside the run holds (a reader, a hung file server): the same length for
// both, which also bounds how long a lock file is obeyed (lockFileStale).
inline constexpr time_t LockWaitSeconds = 10;

// Flags of every open of the tally: a FIFO or device in its place must not block the open.
inline constexpr int TallyOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Returns the descriptor the record is read and written through: the file opened once more under
// the lock where lock files are used, else the one opened.
int recordFd(const TallyFile& tally);

// Takes the count's lock of `type` (exclusive where the file is writable, shared where it could
// only be opened for reading, or for the bulletins' second read, so the record read is never one
// half written), and its lock file where one is needed, waiting until `deadline`; where lock files
// are used, opens the tally once more under them (its `fresh` handle), so that the record read is
// the file server's. Throws at `step`: "Permission denied" with who held the lock when it was not
// had by the deadline.
void lockCount(TallyFile& tally, short type, const timespec& deadline, Step step);

// Lets go of the count's lock and its lock file, if any. Returns 0, or the error of sending what
// was written through the lock file's fresh open to the file server first.
int releaseCount(TallyFile& tally);

}  // namespace wktally
