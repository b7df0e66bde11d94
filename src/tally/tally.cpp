#include "tally/tally.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "run/failure.h"

namespace wktally {

namespace {

constexpr std::size_t DateOffset = 0;
constexpr std::size_t CountOffset = 10;

// How long a run waits for another node's lock, and how often a wait past that time is woken
// again (an expiry that lands just before the wait begins is not lost, only late by this much).
constexpr time_t LockWaitSeconds = 10;
constexpr long LockRetryNanoseconds = 10 * 1000 * 1000;
// How often an open refused for another program's lease on the file is tried again.
constexpr long LeaseRetryNanoseconds = 2 * 1000 * 1000;

// Flags of every open of the tally: a FIFO or device in its place must not block the open.
constexpr int OpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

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

timespec monotonicNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

bool reached(const timespec& now, const timespec& deadline) {
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Waits for `lock` on `fd` until `deadline` on the monotonic clock. The wait is bounded by a timer
// of its own that raises the first real-time signal at the deadline and every few milliseconds
// after it, with that signal let through for the wait alone, so neither an inherited signal mask
// or disposition nor an inherited timer can stretch it; SIGALRM stays as the run holds it, so that
// a board's own alarm waits until the lock is let go instead of being lost. Returns 0, or the
// error that ended the wait (EAGAIN once the deadline passed).
int waitForLock(int fd, struct flock& lock, const timespec& deadline) {
  const int timerSignal = SIGRTMIN;
  struct sigaction alarmAction, previousAction;
  std::memset(&alarmAction, 0, sizeof alarmAction);
  alarmAction.sa_handler = onLockAlarm;  // no SA_RESTART: the alarm interrupts the wait
  sigaction(timerSignal, &alarmAction, &previousAction);
  sigset_t alarmOnly, previousMask;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, timerSignal);
  sigprocmask(SIG_UNBLOCK, &alarmOnly, &previousMask);

  sigevent event;
  std::memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = timerSignal;
  // The system's timer calls themselves: the C library's add its machinery for timers that start
  // threads, which the run never asks for, and that code would be loaded into every run.
  int timer = -1;
  bool timed = syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer) == 0;
  if (timed) {
    itimerspec when;
    when.it_value = deadline;
    when.it_interval = {0, LockRetryNanoseconds};
    if (syscall(SYS_timer_settime, timer, TIMER_ABSTIME, &when, nullptr) != 0) {
      syscall(SYS_timer_delete, timer);
      timed = false;
    }
  }

  // Without a timer of its own (none to be had) the wait asks again every few milliseconds.
  const int request = timed ? F_OFD_SETLKW : F_OFD_SETLK;
  int err = 0;
  for (;;) {
    if (fcntl(fd, request, &lock) == 0) {
      err = 0;
      break;
    }
    err = errno;
    if (err != EINTR && (timed || (err != EAGAIN && err != EACCES))) break;
    if (reached(monotonicNow(), deadline)) {
      err = EAGAIN;
      break;
    }
    if (!timed) {
      const timespec nap = {0, LockRetryNanoseconds};
      nanosleep(&nap, nullptr);
    }
  }
  // The timer goes while its signal is let through, so none of its signals is left pending.
  if (timed) syscall(SYS_timer_delete, timer);
  sigprocmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(timerSignal, &previousAction, nullptr);
  return err;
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
  // Another node holds it.
  const int err = waitForLock(tally.file.fd, lock, deadline);
  if (err == EAGAIN) {
    fail(PermissionDenied, Step::LockTally, tally.path, "locked by another run for 10 seconds");
  }
  if (err != 0) failErrno(err, Step::LockTally, tally.path);
}

// Returns open(name, flags, 0666), waiting out a lease another program holds on the file (a file
// server's oplock or delegation, which refuses a non-blocking open while it is broken) until
// `deadline`; then "Permission denied". The refused open itself asks the holder to let go.
int openPastLease(const char* name, int flags, const timespec& deadline) {
  for (;;) {
    const int fd = open(name, flags, 0666);
    if (fd >= 0 || errno != EWOULDBLOCK) return fd;
    // Only a regular file has a lease: whatever else refuses so is no tally, and is not waited for.
    struct stat st;
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
      fail(AccessError, Step::OpenTally, name, "not a regular file");
    }
    if (reached(monotonicNow(), deadline)) {
      fail(PermissionDenied, Step::OpenTally, name, "leased by another program for 10 seconds");
    }
    const timespec nap = {0, LeaseRetryNanoseconds};
    nanosleep(&nap, nullptr);
  }
}

// Throws unless the link `path` in the tally's place may be followed: it is trusted in the working
// directory (trustedEntry).
void requireTrustedLink(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) failErrno(errno, Step::OpenTally, path);
  requireTrustedIn("", st, Step::OpenTally, path);
}

// Opens `path` read-write when the system allows, else write-only, else read-only, creating it
// when `create`, by `deadline` (see openPastLease). Returns an empty file when it does not exist
// and is not to be created. A link in its place is followed, and a file of another user opened,
// only as trustedEntry allows.
TallyFile openNamed(const std::string& path, bool create, const timespec& deadline) {
  TallyFile tally;
  const char* name = path.c_str();
  int flags = OpenFlags | O_NOFOLLOW;
  tally.file.fd = openPastLease(name, O_RDWR | flags | (create ? O_CREAT : 0), deadline);
  if (tally.file.fd < 0 && errno == ELOOP) {
    requireTrustedLink(path);
    flags = OpenFlags;
    tally.file.fd = openPastLease(name, O_RDWR | flags | (create ? O_CREAT : 0), deadline);
  }
  if (tally.file.fd < 0) {
    const int refusal = errno;
    if (refusal == ENOENT && !create) return tally;
    // A socket, or a FIFO with nobody reading it, in the tally's place is no tally either.
    if (refusal == ENXIO) fail(AccessError, Step::OpenTally, path, "not a regular file");
    if (!refusesAccess(refusal)) failErrno(refusal, Step::OpenTally, path);
    tally.file.fd = openPastLease(name, O_WRONLY | flags, deadline);
    if (tally.file.fd < 0) {
      tally.file.fd = openPastLease(name, O_RDONLY | flags, deadline);
      if (tally.file.fd < 0) failErrno(refusal, Step::OpenTally, path);
      tally.writeRefusal = refusal;
    }
  }
  struct stat st;
  if (fstat(tally.file.fd, &st) != 0) failErrno(errno, Step::OpenTally, path);
  // A directory, FIFO, device or socket in the tally's place is no tally.
  if (!S_ISREG(st.st_mode)) fail(AccessError, Step::OpenTally, path, "not a regular file");
  // The file the name holds itself (no link led to it) is an entry of the working directory.
  if ((flags & O_NOFOLLOW) != 0) requireTrustedIn("", st, Step::OpenTally, path);
  tally.id = {st.st_dev, st.st_ino};
  tally.path = path;
  return tally;
}

// Returns true when `path` still names the file `tally` has open.
bool stillNamed(const TallyFile& tally, const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return sameFile({st.st_dev, st.st_ino}, tally.id);
}

void putLittleEndian(unsigned char* out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

std::int32_t getLittleEndian(const unsigned char* in) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= std::uint32_t(in[i]) << (8 * i);
  return static_cast<std::int32_t>(bits);
}

}  // namespace

RecordBytes encodeRecord(const TallyRecord& record) {
  RecordBytes bytes{};
  std::memcpy(bytes.data() + DateOffset, record.startDate.data(), record.startDate.size());
  for (Weekday day = Sunday; day <= Saturday; ++day) {
    putLittleEndian(bytes.data() + CountOffset + 4 * (day - 1), callsOn(record, day));
  }
  return bytes;
}

TallyRecord decodeRecord(const RecordBytes& bytes) {
  TallyRecord record;
  std::memcpy(record.startDate.data(), bytes.data() + DateOffset, record.startDate.size());
  for (Weekday day = Sunday; day <= Saturday; ++day) {
    callsOn(record, day) = getLittleEndian(bytes.data() + CountOffset + 4 * (day - 1));
  }
  return record;
}

TallyFile openTally() {
  timespec deadline = monotonicNow();
  deadline.tv_sec += LockWaitSeconds;
  // The name as it stands; only when it is missing is the directory searched ignoring case.
  std::string path = TallyFileName;
  TallyFile tally = openNamed(path, false, deadline);
  if (tally.file.fd < 0) {
    path = matchPath(TallyFileName, Step::OpenTally);
    tally = openNamed(path, true, deadline);
  }
  for (;;) {
    lockTally(tally, deadline);
    // A tally renamed over (or removed) while this run waited: count into the one the name holds.
    if (stillNamed(tally, path)) return tally;
    tally = openNamed(path, true, deadline);
  }
}

void readTally(TallyFile& tally, TallyRecord& record) {
  RecordBytes bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = pread(tally.file.fd, bytes.data() + have, bytes.size() - have, off_t(have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failErrno(errno, Step::ReadTally, tally.path);
    if (got == 0) break;  // a short file: the rest of the record stays zero
    have += std::size_t(got);
  }
  tally.onDisk = bytes;
  record = decodeRecord(bytes);
}

void writeTally(const TallyFile& tally, const TallyRecord& record) {
  if (tally.writeRefusal != 0) failErrno(tally.writeRefusal, Step::WriteTally, tally.path);
  const RecordBytes bytes = encodeRecord(record);
  ssize_t put;
  do {
    put = pwrite(tally.file.fd, bytes.data(), bytes.size(), 0);
  } while (put < 0 && errno == EINTR);
  if (put == ssize_t(bytes.size())) return;
  const int err = put < 0 ? errno : 0;
  // Part of the record went out (a full disk, a file-size limit): put those bytes back as they
  // were, which the system can always store again.
  if (put > 0)
    writeFully(tally.file.fd, tally.onDisk.data(), std::size_t(put), 0, Step::WriteTally,
               tally.path);
  if (err != 0) failErrno(err, Step::WriteTally, tally.path);
  fail(DiskFull, Step::WriteTally, tally.path, std::strerror(ENOSPC));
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
  for (Weekday day = Sunday; day <= Saturday; ++day) callsOn(record, day) = 1;
  TallyFile tally = openTally();
  // What the file holds, where it can be read, so that a write cut short can be undone.
  if (pread(tally.file.fd, tally.onDisk.data(), tally.onDisk.size(), 0) < 0) tally.onDisk.fill(0);
  writeTally(tally, record);
  // The reset goes to the disk, outside the lock.
  unlockTally(tally);
  syncTally(tally);
}

}  // namespace wktally
