// Waits bounded by a monotonic deadline: naps between tries, and opens past another's lease.
#include "files/waiting.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace wktally {

namespace {

// How often an open refused for another program's lease on the file is tried again.
constexpr long LeaseRetryNanoseconds = 2L * 1000 * 1000;
constexpr long NanosecondsPerSecond = 1000L * 1000 * 1000;

}  // namespace

timespec monotonicNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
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
    const int fd = openat(dirFd, name, flags | O_NONBLOCK, mode);
    if (fd >= 0 || errno != EWOULDBLOCK) return fd;
    struct stat st;
    const bool other = fstatat(dirFd, name, &st, 0) == 0 && !S_ISREG(st.st_mode);
    if (other || !again(retry)) {
      errno = EWOULDBLOCK;
      return -1;
    }
  }
}

}  // namespace wktally
