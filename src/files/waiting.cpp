// Waits bounded by a monotonic deadline: naps between tries, and opens past another's lease.
#include "files/waiting.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "files/system.h"

namespace wktally {

namespace {

// How often an open refused for another program's lease on the file is tried again.
constexpr long LeaseRetryNanoseconds = 2L * 1000 * 1000;
constexpr long NanosecondsPerSecond = 1000L * 1000 * 1000;

// How often a lock's wait past its deadline is woken again (an expiry that lands just before the
// wait begins is not lost, only late by this much), and how often a wait without a timer asks.
constexpr long LockRetryNanoseconds = 10L * 1000 * 1000;

void onLockTimer(int) {}

// How the run had the timer's signal handled and masked before the lock's wait let it through.
struct SignalState {
  struct sigaction action;
  sigset_t mask;
};

// Lets `signal` through, caught without SA_RESTART so that it interrupts a blocked wait. Returns
// how the signal was handled and the mask before, for restoreSignal.
SignalState letSignalThrough(int signal) {
  SignalState previous;
  struct sigaction timerAction;
  std::memset(&timerAction, 0, sizeof timerAction);
  timerAction.sa_handler = onLockTimer;
  sigaction(signal, &timerAction, &previous.action);
  sigset_t timerOnly;
  sigemptyset(&timerOnly);
  sigaddset(&timerOnly, signal);
  sigprocmask(SIG_UNBLOCK, &timerOnly, &previous.mask);
  return previous;
}

// Puts the signal mask and the handling of `signal` back as `previous` holds them.
void restoreSignal(int signal, const SignalState& previous) {
  sigprocmask(SIG_SETMASK, &previous.mask, nullptr);
  sigaction(signal, &previous.action, nullptr);
}

// Makes `timer` a new timer on the monotonic clock that raises `signal` at `deadline` and every
// LockRetryNanoseconds after it. Returns false when none is to be had (none is left behind then).
bool startLockTimer(int signal, const timespec& deadline, timer_t& timer) {
  sigevent event;
  std::memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = signal;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return false;
  itimerspec when;
  when.it_value = deadline;
  when.it_interval = {0, LockRetryNanoseconds};
  if (timer_settime(timer, TIMER_ABSTIME, &when, nullptr) != 0) {
    timer_delete(timer);
    return false;
  }
  return true;
}

// Asks once for `kind` on `fd` (its fcntl request `lock`): waiting for it when `wait`, else not.
// Returns 0, or the error the system gave (EAGAIN or EACCES: another holds it).
int askOnce(int fd, const LockKind& kind, struct flock& lock, bool wait) {
  int done;
  if (kind.by == LockBy::WholeFile) {
    const int operation = kind.type == F_RDLCK ? LOCK_SH : LOCK_EX;
    done = sys::flock(fd, wait ? operation : operation | LOCK_NB);
  } else {
    done = sys::fcntlLock(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  }
  return done == 0 ? 0 : errno;
}

// Returns true for the errors that say another holds the lock.
bool heldByAnother(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EACCES;
}

// Asks for `kind` on `fd` (its fcntl request `lock`) until it is had or `deadline` passes:
// blocking, woken by a timer's signal, when `timed`; else asking again every
// LockRetryNanoseconds. Returns 0, or the error that ended the wait (EAGAIN once the deadline
// passed).
int askForLock(int fd, const LockKind& kind, struct flock& lock, bool timed,
               const timespec& deadline) {
  const Retry retry{deadline, LockRetryNanoseconds};
  for (;;) {
    const int err = askOnce(fd, kind, lock, timed);
    if (err == 0) return 0;
    if (err != EINTR && (timed || !heldByAnother(err))) return err;
    // The timer's signal wakes a timed wait; an untimed one naps between its tries.
    const bool more = timed ? !reached(monotonicNow(), deadline) : again(retry);
    if (!more) return EAGAIN;
  }
}

}  // namespace

struct flock lockRequest(const LockKind& kind, short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kind.start;
  lock.l_len = kind.length;
  return lock;
}

int lockWithin(int fd, const LockKind& kind, const timespec& deadline) {
  struct flock lock = lockRequest(kind, kind.type);
  const int first = askOnce(fd, kind, lock, false);
  if (first == 0 || !heldByAnother(first)) return first;
  const int timerSignal = SIGRTMIN;
  const SignalState previous = letSignalThrough(timerSignal);
  timer_t timer{};
  const bool timed = startLockTimer(timerSignal, deadline, timer);
  int err = askForLock(fd, kind, lock, timed, deadline);
  // The timer goes while its signal is let through, so none of its signals is left pending.
  if (timed) timer_delete(timer);
  restoreSignal(timerSignal, previous);
  // Let go of just then, perhaps: one last try.
  if (err == EAGAIN && askOnce(fd, kind, lock, false) == 0) err = 0;
  return err;
}

void unlock(int fd, const LockKind& kind) {
  if (kind.by == LockBy::WholeFile) {
    sys::flock(fd, LOCK_UN);
    return;
  }
  struct flock lock = lockRequest(kind, F_UNLCK);
  sys::fcntlLock(fd, F_OFD_SETLK, &lock);
}

timespec monotonicNow() {
  timespec now;
  sys::monotonicClock(&now);
  return now;
}

timespec deadlineAfter(const timespec& after) {
  timespec when = monotonicNow();
  when.tv_sec += after.tv_sec;
  when.tv_nsec += after.tv_nsec;
  when.tv_sec += when.tv_nsec / NanosecondsPerSecond;
  when.tv_nsec %= NanosecondsPerSecond;
  return when;
}

bool reached(const timespec& now, const timespec& deadline) {
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

bool again(const Retry& retry) {
  const int savedErrno = errno;
  const timespec now = monotonicNow();
  if (reached(now, retry.deadline)) return false;
  // The nap, or what is left before the deadline when that is less.
  const long long left = (long long)(retry.deadline.tv_sec - now.tv_sec) * NanosecondsPerSecond +
                         (retry.deadline.tv_nsec - now.tv_nsec);
  const timespec nap = {0, left < retry.napNanoseconds ? long(left) : retry.napNanoseconds};
  nanosleep(&nap, nullptr);
  errno = savedErrno;
  return true;
}

int openPastLease(int dirFd, const char* name, int flags, mode_t mode, const timespec& deadline) {
  const Retry retry{deadline, LeaseRetryNanoseconds};
  for (;;) {
    const int fd = sys::openat(dirFd, name, flags | O_NONBLOCK, mode);
    if (fd >= 0 || errno != EWOULDBLOCK) return fd;
    struct stat st;
    const bool other = sys::fstatat(dirFd, name, &st, 0) == 0 && !S_ISREG(st.st_mode);
    if (other || !again(retry)) {
      errno = EWOULDBLOCK;
      return -1;
    }
  }
}

}  // namespace wktally
