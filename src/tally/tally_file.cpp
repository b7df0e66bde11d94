// The tally file wktally.dat (tally_file.h): found by its walk, opened (created when missing,
// with narrower access where the system refuses, past a file server's lease), checked, and locked
// again when renamed over meanwhile; its record read and written, a write cut short put back; a
// reset, and the tally a failed first reset made removed again. Its locks are in tally_lock.cpp.
#include "tally/tally_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "files/lock_file.h"
#include "files/system.h"
#include "files/waiting.h"
#include "files/walk.h"
#include "run/failure.h"
#include "tally/tally_lock.h"
#include "tally/weekday.h"

namespace wktally {

namespace {

// Permission bits of a tally the run creates (less the umask): read and written by its owner and
// group alone, as a user who may read it could hold a read lock on it that keeps every run out.
constexpr mode_t CreatedMode = 0660;

// The reason for a tally this user may write but not read (mode 0200, say), with what to do.
constexpr const char* WriteOnlyTally = "write-only for this user: a run must read it too";

// Returns true for the errors that refuse an access mode, after which a narrower mode is tried.
bool refusesAccess(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY;
}

// Returns openat(dirFd, name, flags, CreatedMode), waiting out a lease another program holds on
// the file until `deadline` (see openPastLease); then "Permission denied". `path` names the file
// in failures.
int openTallyPastLease(int dirFd, const char* name, int flags, const timespec& deadline,
                       const std::string& path) {
  const int fd = openPastLease(dirFd, name, flags, CreatedMode, deadline);
  if (fd >= 0 || errno != EWOULDBLOCK) return fd;
  // Only a regular file has a lease: whatever else refuses so is no tally, and is not waited for.
  struct stat st;
  if (sys::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    fail(AccessError, Step::OpenTally, path, "not a regular file");
  }
  fail(PermissionDenied, Step::OpenTally, path, "leased by another program for 10 seconds");
}

// Returns `shown`, a path as a walk from the working directory names it (".", "" for the
// working directory itself), whole: joined to the working directory, so that a sysop knows which
// directory a run was in. Where the working directory cannot be had, or the path is absolute,
// `shown` as it is.
std::string wholeOf(const std::string& shown) {
  if (!shown.empty() && shown.front() == '/') return shown;
  const std::unique_ptr<char, void (*)(void*)> cwd(getcwd(nullptr, 0), std::free);
  if (!cwd) return shown;
  const std::string dir = cwd.get();
  if (shown.empty() || shown == ".") return dir;
  return dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + shown;
}

// Returns the path failures give for the tally the walk `at` found: the working directory joined
// with the name as found (wholeOf), or the path an absolute link gave.
std::string wholePath(const Walked& at) {
  return wholeOf(shownPath(at));
}

// Returns the walk to the tally's name (walkPath). A failure on the way names what failed by its
// whole path (wholeOf), as every failure about the tally does.
Walked walkTally() {
  try {
    return walkPath(TallyFileName, Step::OpenTally);
  } catch (Failure& failure) {
    failure.path = wholeOf(failure.path);
    throw;
  }
}

// Returns the tally the walk `at` found, open for reading and writing with `flags` (see
// openTallyPastLease), created when missing (CreatedMode, exclusively, so that `created` tells
// whether this run made it). A tally root creates in another user's directory is given to that
// user and the directory's group (handsCreatedOver) before anything is written into it, so that
// the board's own runs can go on with it.
int openOrCreate(const Walked& at, int flags, const timespec& deadline, const std::string& path,
                 bool& created) {
  const char* name = at.name.c_str();
  created = false;
  int fd = -1;
  // A tally another run creates between the two opens is opened on the next round.
  for (int round = 0; round < 3; ++round) {
    fd = openTallyPastLease(at.dir.fd, name, O_RDWR | flags, deadline, path);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = openTallyPastLease(at.dir.fd, name, O_RDWR | O_CREAT | O_EXCL | flags, deadline, path);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return fd;
  created = true;
  // Where the system refuses the change (root squashed to nobody on a file server, say), the
  // tally stays as it was made, as it would without the hand-over.
  if (handsCreatedOver(at.dirStatus)) {
    const int refused = sys::fchown(fd, at.dirStatus.st_uid, at.dirStatus.st_gid);
    static_cast<void>(refused);
  }
  return fd;
}

// Opens the tally the walk `at` found into `tally` read-write, creating it when missing (see
// openOrCreate), its whole path in `tally.path`; a name that became a link since the walk is
// walked once more, and `at` is then that walk. Leaves `tally.file` empty, with errno set, when
// the system refuses.
void openReadWrite(TallyFile& tally, Walked& at, int flags, const timespec& deadline) {
  tally.path = wholePath(at);
  for (int walks = 0;; ++walks) {
    tally.file.reset(openOrCreate(at, flags, deadline, tally.path, tally.created));
    if (tally.file.fd >= 0 || errno != ELOOP || walks == 1) return;
    at = walkTally();
    tally.path = wholePath(at);
  }
}

// Opens the tally the walk `at` found into `tally` with narrower access, after a read-write open
// was refused with `refusal`: write-only, else read-only, which keeps `refusal` for the write.
// Throws when `refusal` is no refusal of an access mode, or neither open is allowed.
void openNarrower(TallyFile& tally, const Walked& at, int flags, const timespec& deadline,
                  int refusal) {
  // A socket, or a FIFO with nobody reading it, in the tally's place is no tally either.
  if (refusal == ENXIO) fail(AccessError, Step::OpenTally, tally.path, "not a regular file");
  if (!refusesAccess(refusal)) failErrno(refusal, Step::OpenTally, tally.path);
  const char* name = at.name.c_str();
  tally.file.reset(openTallyPastLease(at.dir.fd, name, O_WRONLY | flags, deadline, tally.path));
  if (tally.file.fd >= 0) return;
  tally.file.reset(openTallyPastLease(at.dir.fd, name, O_RDONLY | flags, deadline, tally.path));
  if (tally.file.fd < 0) failErrno(refusal, Step::OpenTally, tally.path);
  tally.writeRefusal = refusal;
}

// Returns the identity of the tally open in `tally`, once it is checked to be a regular file that
// trustedEntry allows in the directory the walk `at` found it in. Throws when it is not.
FileId checkedTally(const TallyFile& tally, const Walked& at) {
  struct stat st;
  if (sys::fstat(tally.file.fd, &st) != 0) failErrno(errno, Step::OpenTally, tally.path);
  // A directory, FIFO, device or socket in the tally's place is no tally.
  if (!S_ISREG(st.st_mode)) fail(AccessError, Step::OpenTally, tally.path, "not a regular file");
  // What the name holds now, planted since the walk or not, is under the rule too.
  requireTrusted(at.dirStatus, st, Step::OpenTally, tally.path);
  return {st.st_dev, st.st_ino};
}

// Opens the tally the walk `at` found (creating it when missing, see openOrCreate) read-write when
// the system allows, else write-only, else read-only, by `deadline` (see openPastLease); a name
// that became a link since the walk is walked once more. The file opened must be one trustedEntry
// allows in its directory. The walk's directory goes to the tally, for its name check and lock
// files.
TallyFile openWalked(Walked& at, const timespec& deadline) {
  TallyFile tally;
  const int flags = TallyOpenFlags | O_NOFOLLOW;
  openReadWrite(tally, at, flags, deadline);
  if (tally.file.fd < 0) openNarrower(tally, at, flags, deadline, errno);
  tally.id = checkedTally(tally, at);
  // Decided before the lock, so that a local file system's count holds no other call.
  tally.lockFiles = !sharesLocks(tally.file.fd);
  tally.dir = std::move(at.dir);
  tally.dirStatus = at.dirStatus;
  tally.name = at.name;
  return tally;
}

// Returns true when the name the tally was found under still holds the file `tally` has open.
bool stillNamed(const TallyFile& tally) {
  struct stat st;
  if (sys::fstatat(tally.dir.fd, tally.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return sameFile({st.st_dev, st.st_ino}, tally.id);
}

// Removes the tally `tally`, which this run created and holds the count's lock on, when the name
// still holds it. Returns the reason to add to the failure's when it cannot.
std::string removeCreated(const TallyFile& tally) {
  if (!stillNamed(tally)) return "";
  if (sys::unlinkat(tally.dir.fd, tally.name.c_str(), 0) == 0) return "";
  return std::string("; the empty tally it made could not be removed: ") + std::strerror(errno);
}

}  // namespace

TallyFile openTally() {
  const timespec deadline = deadlineAfter({LockWaitSeconds, 0});
  // The name as it stands, or matched ignoring case when missing, links followed, walked once.
  Walked at = walkTally();
  // The walk's handle on the file itself is not needed: one descriptor more for the bulletins.
  at.file.reset();
  TallyFile tally = openWalked(at, deadline);
  for (;;) {
    lockCount(tally, tally.writeRefusal == 0 ? F_WRLCK : F_RDLCK, deadline, Step::LockTally);
    // A tally renamed over (or removed) while this run waited: count into the one the name holds.
    if (stillNamed(tally)) return tally;
    releaseCount(tally);
    at = walkTally();
    at.file.reset();
    tally = openWalked(at, deadline);
  }
}

void readTally(TallyFile& tally, TallyRecord& record) {
  RecordBytes bytes{};  // a short file: the rest of the record stays zero
  const int err = readFully(recordFd(tally), bytes.data(), bytes.size(), 0);
  // Opened for writing alone, as this user may not read it: the system says only "Bad file
  // descriptor".
  if (err == EBADF && (fcntl(tally.file.fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
    const std::string reason = std::string(WriteOnlyTally) + " (chmod ug+rw " + tally.path + ")";
    fail(AccessError, Step::ReadTally, tally.path, reason.c_str());
  }
  if (err != 0) failErrno(err, Step::ReadTally, tally.path);
  tally.onDisk = bytes;
  record = decodeRecord(bytes);
}

void writeTally(const TallyFile& tally, const TallyRecord& record) {
  if (tally.writeRefusal != 0) failErrno(tally.writeRefusal, Step::WriteTally, tally.path);
  const RecordBytes bytes = encodeRecord(record);
  std::size_t put = 0;
  const int fd = recordFd(tally);
  const int err = writeFully(fd, bytes.data(), bytes.size(), 0, &put);
  if (err == 0) return;
  // Part of the record went out (a full disk, a file-size limit): put those bytes back as they
  // were, which the system can always store again.
  if (put > 0) writeFully(fd, tally.onDisk.data(), put, 0, Step::WriteTally, tally.path);
  failErrno(err, Step::WriteTally, tally.path);
}

void syncTally(const TallyFile& tally) {
  if (sys::fdatasync(tally.file.fd) != 0 && errno != EINVAL) {
    failErrno(errno, Step::SyncTally, tally.path);
  }
}

void resetTally(const std::string& dateText) {
  TallyRecord record;
  // The date field is fixed-width: cut to ten characters, or padded with blanks.
  record.startDate.fill(' ');
  dateText.copy(record.startDate.data(), record.startDate.size());
  for (Weekday day : Week) callsOn(record, day) = 1;
  TallyFile tally = openTally();
  try {
    // What the file holds, so that a write cut short can be undone; a file that cannot be read
    // fails here as in a counting run.
    TallyRecord old;
    readTally(tally, old);
    writeTally(tally, record);
  } catch (Failure& failure) {
    // A tally this reset made and could not fill goes again, under the lock, so that no empty
    // tally is left for the next runs to count into.
    if (tally.created) failure.reason += removeCreated(tally);
    throw;
  }
  // The reset goes to the disk, outside the lock.
  unlockTally(tally);
  syncTally(tally);
}

void countToday(TallyFile& tally, TallyRecord& record, const std::string& dateText) {
  readTally(tally, record);
  try {
    addCall(record, weekdayOfText(dateText));
  } catch (Failure& failure) {
    failure.path = tally.path;  // the count that cannot grow is this tally's, named whole
    throw;
  }
  writeTally(tally, record);
}

}  // namespace wktally
