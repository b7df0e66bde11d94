// Console writes that never hold the run: a short, shared budget of waiting for a slow reader, and
// nothing more once the console has gone away.
#include "run/console_write.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "files/waiting.h"

namespace wktally {

namespace {

// How long, in all, one run waits for room to write its console text (see writeAll): a reader
// that is there at all (a terminal, a board's pipe) takes the few hundred bytes at once, and a
// fifth of a second past the one-second pause is not noticed; one that is stalled costs no more.
constexpr int ConsoleWaitMilliseconds = 200;

volatile sig_atomic_t hungUp = 0;
volatile sig_atomic_t consoleWaitLeft = ConsoleWaitMilliseconds;  // milliseconds

// Returns the milliseconds from `from` to now on the monotonic clock, at least 1.
int millisecondsSince(const timespec& from) {
  const timespec now = monotonicNow();
  const long spent = (now.tv_sec - from.tv_sec) * 1000 + (now.tv_nsec - from.tv_nsec) / 1000000;
  return spent < 1 ? 1 : spent > INT_MAX ? INT_MAX : int(spent);
}

// Returns true once `fd` has room for a write of up to PIPE_BUF bytes that does not wait, after
// waiting for that at most what is left of the run's console wait (which the wait uses up).
bool roomToWrite(int fd) {
  for (;;) {
    pollfd out{fd, POLLOUT, 0};
    int ready = poll(&out, 1, 0);
    if (ready == 0 && consoleWaitLeft > 0) {
      const timespec start = monotonicNow();
      ready = poll(&out, 1, consoleWaitLeft);
      const int spent = millisecondsSince(start);
      consoleWaitLeft = spent >= consoleWaitLeft ? 0 : consoleWaitLeft - spent;
    }
    if (ready < 0 && errno == EINTR && !hungUp) continue;
    // POLLERR or POLLHUP: the write that follows reports it; POLLNVAL: no file to write to.
    return ready > 0 && !(out.revents & POLLNVAL);
  }
}

}  // namespace

bool consoleGone() {
  return hungUp != 0;
}

void markConsoleGone() {
  hungUp = 1;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    if (!roomToWrite(fd)) return false;
    // No more than PIPE_BUF at once: a pipe with room takes that much whole, without waiting.
    const ssize_t put = ::write(fd, data, size < PIPE_BUF ? size : PIPE_BUF);
    if (put < 0 && errno == EINTR && !hungUp) continue;
    if (put <= 0) return false;
    data += put;
    size -= std::size_t(put);
  }
  return true;
}

}  // namespace wktally
