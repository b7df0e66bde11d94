// The fake side of the seam of system.h, for unit tests only: every call is made on the real file
// system as the program would make it, but a test may first plan faults by plain data: on the
// n-th call of a kind (about a path holding a given text), fail with an errno without making the
// call, stall before it, or plant a file, a link or a removal just before it; and the monotonic
// clock may be made to jump ahead, so that a wait that asks the clock (a lease's, a lock file's)
// reaches its deadline at once; lockWithin's blocking wait is woken by a timer on the real clock,
// which the jump does not move (fail its F_OFD_SETLKW with EAGAIN instead, as it ends then). Calls
// are counted and logged, so that a test can tell what the code did and in which order.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace wktally::fake {

// The kinds of call the seam has, one for each function of system.h.
enum class Call {
  Open,
  Rename,
  Link,
  Unlink,
  Stat,  // fstatat, fstat and statx
  FsStat,
  Access,
  Lock,  // fcntlLock
  Flock,
  Dup,
  Chown,
  Chmod,
  Truncate,
  Allocate,
  Read,
  Write,
  Sync,  // fsync and fdatasync
  Flags,
  Clock,
};

// What is done on the file system just before a call: nothing, a file made (or replaced) with
// `text`, a symbolic link made to `text`, or the path removed.
enum class Plant { Nothing, File, Symlink, Remove };

// One planned fault: on the `nth` call of `call` whose path holds `about` (any path when empty)
// and whose flags hold all of `withFlags`, counted from 1, and on `times` calls from there (0:
// every one from there), plant, then stall, then fail with `err` without making the call (0: make
// it). A rename's flags are renameat2's (0 for a plain rename); a lock's are
// its fcntl command, matched whole.
struct Fault {
  Call call = Call::Open;
  int nth = 1;
  int times = 1;
  std::string about;
  long withFlags = 0;
  int err = 0;
  long stallMilliseconds = 0;
  Plant plant = Plant::Nothing;
  std::string path;            // what is planted, relative to the working directory
  std::string text;            // the planted file's bytes, or the planted link's target
  uid_t owner = uid_t(-1);     // the planted file's owner (root's tests), -1: left as made
  long aheadMilliseconds = 0;  // the clock reads this much later from here on (Clock calls)
};

// One call made through the seam: its kind, the path it was about (for a call on a descriptor,
// the path /proc shows for it; for a rename or link, both paths, a blank between), its flags,
// whether a planned fault failed it, and its errno when it failed (0 when it did not).
struct Made {
  Call call;
  std::string path;
  long flags;
  bool failed;
  int err;
};

// Returns the fault: on calls of `call` about `about` with `withFlags`, from the `nth` on, `times`
// of them (0: all), fail with `err` (0: the call is made).
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): in the order of Fault's members
Fault failing(Call call, int err, const char* about = "", long withFlags = 0, int nth = 1,
              int times = 0);

// Adds `fault` to the plan.
void inject(const Fault& fault);

// Forgets every fault, count and logged call.
void reset();

// Returns how many calls of `call` were made (or failed) since the last reset.
int count(Call call);

// Returns the calls made since the last reset, in order.
const std::vector<Made>& calls();

}  // namespace wktally::fake
