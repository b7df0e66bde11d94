// The tally file wktally.dat: found, opened past a lease, locked within the run's deadline, and
// its record read, counted into, written back and reset.
#include "tally/tally_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "files/waiting.h"
#include "files/walk.h"
#include "run/failure.h"
#include "tally/weekday.h"

namespace wktally {

namespace {

// How long a run waits for another node's lock, and how often a wait past that time is woken
// again (an expiry that lands just before the wait begins is not lost, only late by this much).
constexpr time_t LockWaitSeconds = 10;
constexpr long LockRetryNanoseconds = 10L * 1000 * 1000;

// Permission bits of a tally the run creates (less the umask): read and written by its owner and
// group alone, as a user who may read it could hold a read lock on it that keeps every run out.
constexpr mode_t CreatedMode = 0660;

// Flags of every open of the tally: a FIFO or device in its place must not block the open.
constexpr int OpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The reason for a tally this user may write but not read (mode 0200, say), with what to do.
constexpr const char* WriteOnlyTally = "write-only for this user: a run must read it too";

void onLockAlarm(int) {}

// Returns true for the errors that refuse an access mode, after which a narrower mode is tried.
bool refusesAccess(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY;
}

// Returns a lock request on the whole file of `type` (F_WRLCK, F_RDLCK or F_UNLCK).
struct flock wholeFile(short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// How the run had the timer's signal handled and masked before the lock's wait let it through.
struct SignalState {
  struct sigaction action;
  sigset_t mask;
};

// Lets `signal` through, caught without SA_RESTART so that it interrupts a blocked wait. Returns
// how the signal was handled and the mask before, for restoreSignal.
SignalState letSignalThrough(int signal) {
  SignalState previous;
  struct sigaction alarmAction;
  std::memset(&alarmAction, 0, sizeof alarmAction);
  alarmAction.sa_handler = onLockAlarm;
  sigaction(signal, &alarmAction, &previous.action);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, signal);
  sigprocmask(SIG_UNBLOCK, &alarmOnly, &previous.mask);
  return previous;
}

// Puts the signal mask and the handling of `signal` back as `previous` holds them.
void restoreSignal(int signal, const SignalState& previous) {
  sigprocmask(SIG_SETMASK, &previous.mask, nullptr);
  sigaction(signal, &previous.action, nullptr);
}

// Returns the ID of a new timer on the monotonic clock that raises `signal` at `deadline` and every
// LockRetryNanoseconds after it, or -1 when none is to be had (none is left behind then). The
// system's timer calls themselves: the C library's add its machinery for timers that start
// threads, which the run never asks for, and that code would be loaded into every run.
int startLockTimer(int signal, const timespec& deadline) {
  sigevent event;
  std::memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = signal;
  int timer = -1;
  if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer) != 0) return -1;
  itimerspec when;
  when.it_value = deadline;
  when.it_interval = {0, LockRetryNanoseconds};
  if (syscall(SYS_timer_settime, timer, TIMER_ABSTIME, &when, nullptr) != 0) {
    syscall(SYS_timer_delete, timer);
    return -1;
  }
  return timer;
}

// Asks for `lock` on `fd` until it is had or `deadline` passes: blocking, woken by a timer's
// signal, when `timed`; else asking again every LockRetryNanoseconds. Returns 0, or the error that
// ended the wait (EAGAIN once the deadline passed).
int askForLock(int fd, struct flock& lock, bool timed, const timespec& deadline) {
  const int request = timed ? F_OFD_SETLKW : F_OFD_SETLK;
  const Retry retry{deadline, LockRetryNanoseconds};
  for (;;) {
    if (fcntl(fd, request, &lock) == 0) return 0;
    const int err = errno;
    if (err != EINTR && (timed || (err != EAGAIN && err != EACCES))) return err;
    // The timer's signal wakes a timed wait; an untimed one naps between its tries.
    const bool more = timed ? !reached(monotonicNow(), deadline) : again(retry);
    if (!more) return EAGAIN;
  }
}

// Waits for `lock` on `fd` until `deadline` on the monotonic clock. The wait is bounded by a timer
// of its own that raises the first real-time signal at the deadline and every few milliseconds
// after it, with that signal let through for the wait alone, so neither an inherited signal mask
// or disposition nor an inherited timer can stretch it; SIGALRM stays as the run holds it, so that
// a board's own alarm waits until the lock is let go instead of being lost. Without a timer of its
// own (none to be had) the wait asks again every few milliseconds. Returns 0, or the error that
// ended the wait (EAGAIN once the deadline passed).
int waitForLock(int fd, struct flock& lock, const timespec& deadline) {
  const int timerSignal = SIGRTMIN;
  const SignalState previous = letSignalThrough(timerSignal);
  const int timer = startLockTimer(timerSignal, deadline);
  const int err = askForLock(fd, lock, timer >= 0, deadline);
  // The timer goes while its signal is let through, so none of its signals is left pending.
  if (timer >= 0) syscall(SYS_timer_delete, timer);
  restoreSignal(timerSignal, previous);
  return err;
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

// Takes the run's lock: exclusive where the file is writable, shared where it could only be opened
// for reading (so the record read is never one half written). Waits until `deadline`.
void lockTally(const TallyFile& tally, const timespec& deadline) {
  struct flock lock = wholeFile(tally.writeRefusal == 0 ? F_WRLCK : F_RDLCK);
  if (fcntl(tally.file.fd, F_OFD_SETLK, &lock) == 0) return;
  // A file system that cannot lock at all says EINVAL or ENOLCK: the file cannot be had as wanted.
  if (errno == EINVAL) {
    fail(PermissionDenied, Step::LockTally, tally.path, "file system cannot lock it");
  }
  if (errno != EAGAIN && errno != EACCES) failErrno(errno, Step::LockTally, tally.path);
  // Another node holds it, or another program.
  const int err = waitForLock(tally.file.fd, lock, deadline);
  if (err == EAGAIN) {
    // Who holds it now, unless it was let go just then.
    if (fcntl(tally.file.fd, F_OFD_SETLK, &lock) == 0) return;
    struct flock holder = wholeFile(lock.l_type);
    if (fcntl(tally.file.fd, F_OFD_GETLK, &holder) != 0) holder.l_type = F_UNLCK;
    fail(PermissionDenied, Step::LockTally, tally.path, lockRefusal(holder, tally.path).c_str());
  }
  if (err != 0) failErrno(err, Step::LockTally, tally.path);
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
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    fail(AccessError, Step::OpenTally, path, "not a regular file");
  }
  fail(PermissionDenied, Step::OpenTally, path, "leased by another program for 10 seconds");
}

// Returns the path failures give for the tally the walk `at` found, whole: the working directory
// joined with the name as found, so that a sysop knows which directory a run was in. Where the
// working directory cannot be had, or the name led elsewhere by an absolute link, the path as
// walked.
std::string wholePath(const Walked& at) {
  const std::string shown = shownPath(at);
  if (!shown.empty() && shown.front() == '/') return shown;
  const std::unique_ptr<char, void (*)(void*)> cwd(getcwd(nullptr, 0), std::free);
  if (!cwd) return shown;
  const std::string dir = cwd.get();
  return dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + shown;
}

// Returns the tally the walk `at` found, open for reading and writing with `flags` (see
// openTallyPastLease), created when missing (CreatedMode). A tally root creates in another user's
// directory is created exclusively and given to that user and the directory's group
// (handsCreatedOver) before anything is written into it, so that the board's own runs can go on
// with it.
int openOrCreate(const Walked& at, int flags, const timespec& deadline, const std::string& path) {
  const char* name = at.name.c_str();
  if (!handsCreatedOver(at.dirStatus)) {
    return openTallyPastLease(at.dir.fd, name, O_RDWR | O_CREAT | flags, deadline, path);
  }
  int fd = -1;
  // A tally another run creates between the two opens is opened on the next round.
  for (int round = 0; round < 3; ++round) {
    fd = openTallyPastLease(at.dir.fd, name, O_RDWR | flags, deadline, path);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = openTallyPastLease(at.dir.fd, name, O_RDWR | O_CREAT | O_EXCL | flags, deadline, path);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return fd;
  // Where the system refuses the change (root squashed to nobody on a file server, say), the
  // tally stays as it was made, as it would without the hand-over.
  const int refused = fchown(fd, at.dirStatus.st_uid, at.dirStatus.st_gid);
  static_cast<void>(refused);
  return fd;
}

// Opens the tally the walk `at` found into `tally` read-write, creating it when missing (see
// openOrCreate), its whole path in `tally.path`; a name that became a link since the walk is
// walked once more, and `at` is then that walk. Leaves `tally.file` empty, with errno set, when
// the system refuses.
void openReadWrite(TallyFile& tally, Walked& at, int flags, const timespec& deadline) {
  tally.path = wholePath(at);
  for (int walks = 0;; ++walks) {
    tally.file.reset(openOrCreate(at, flags, deadline, tally.path));
    if (tally.file.fd >= 0 || errno != ELOOP || walks == 1) return;
    at = walkPath(TallyFileName, Step::OpenTally);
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
  if (fstat(tally.file.fd, &st) != 0) failErrno(errno, Step::OpenTally, tally.path);
  // A directory, FIFO, device or socket in the tally's place is no tally.
  if (!S_ISREG(st.st_mode)) fail(AccessError, Step::OpenTally, tally.path, "not a regular file");
  // What the name holds now, planted since the walk or not, is under the rule too.
  requireTrusted(at.dirStatus, st, Step::OpenTally, tally.path);
  return {st.st_dev, st.st_ino};
}

// Opens the tally the walk `at` found (creating it when missing, see openOrCreate) read-write when
// the system allows, else write-only, else read-only, by `deadline` (see openPastLease); a name
// that became a link since the walk is walked once more. The file opened must be one trustedEntry
// allows in its directory.
TallyFile openWalked(Walked& at, const timespec& deadline) {
  TallyFile tally;
  const int flags = OpenFlags | O_NOFOLLOW;
  openReadWrite(tally, at, flags, deadline);
  if (tally.file.fd < 0) openNarrower(tally, at, flags, deadline, errno);
  tally.id = checkedTally(tally, at);
  return tally;
}

// Returns true when the name the walk `at` ended at still holds the file `tally` has open.
bool stillNamed(const TallyFile& tally, const Walked& at) {
  struct stat st;
  if (fstatat(at.dir.fd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return sameFile({st.st_dev, st.st_ino}, tally.id);
}

}  // namespace

TallyFile openTally() {
  const timespec deadline = deadlineAfter({LockWaitSeconds, 0});
  // The name as it stands, or matched ignoring case when missing, links followed, walked once.
  Walked at = walkPath(TallyFileName, Step::OpenTally);
  TallyFile tally = openWalked(at, deadline);
  for (;;) {
    lockTally(tally, deadline);
    // A tally renamed over (or removed) while this run waited: count into the one the name holds.
    if (stillNamed(tally, at)) return tally;
    at = walkPath(TallyFileName, Step::OpenTally);
    tally = openWalked(at, deadline);
  }
}

void readTally(TallyFile& tally, TallyRecord& record) {
  RecordBytes bytes{};  // a short file: the rest of the record stays zero
  const int err = readFully(tally.file.fd, bytes.data(), bytes.size(), 0);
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
  const int err = writeFully(tally.file.fd, bytes.data(), bytes.size(), 0, &put);
  if (err == 0) return;
  // Part of the record went out (a full disk, a file-size limit): put those bytes back as they
  // were, which the system can always store again.
  if (put > 0) writeFully(tally.file.fd, tally.onDisk.data(), put, 0, Step::WriteTally, tally.path);
  failErrno(err, Step::WriteTally, tally.path);
}

void unlockTally(const TallyFile& tally) {
  struct flock lock = wholeFile(F_UNLCK);
  fcntl(tally.file.fd, F_OFD_SETLK, &lock);
}

void syncTally(const TallyFile& tally) {
  if (fdatasync(tally.file.fd) != 0 && errno != EINVAL) {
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
  // What the file holds, so that a write cut short can be undone; a file that cannot be read
  // fails here as in a counting run.
  TallyRecord old;
  readTally(tally, old);
  writeTally(tally, record);
  // The reset goes to the disk, outside the lock.
  unlockTally(tally);
  syncTally(tally);
}

void countToday(TallyFile& tally, TallyRecord& record, const std::string& dateText) {
  readTally(tally, record);
  addCall(record, weekdayOfText(dateText));
  writeTally(tally, record);
}

}  // namespace wktally
