// Unit tests of the bounded waits: deadlines, naps that stop at them, and the open where no lease
// stands.
#include "files/waiting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "support/unit.h"

namespace wktally {
namespace {

using wktally_test::TempDir;
using wktally_test::write_bytes;

// A deadline is a time the system takes (nanoseconds below one second), however far the
// nanoseconds asked for carry, and lies as far ahead as asked.
TEST(Deadlines, CarryNanosecondsIntoSeconds) {
  const struct {
    time_t seconds;
    long nanoseconds;
  } cases[] = {{0, 0}, {0, 999'999'999}, {0, 1'500'000'000}, {10, 0}, {2, 999'999'999}};
  for (const auto& c : cases) {
    const timespec before = monotonicNow();
    const timespec deadline = deadlineAfter({c.seconds, c.nanoseconds});
    EXPECT_GE(deadline.tv_nsec, 0);
    EXPECT_LT(deadline.tv_nsec, 1'000'000'000);
    const long double ahead =
        (deadline.tv_sec - before.tv_sec) + (deadline.tv_nsec - before.tv_nsec) / 1e9L;
    const long double asked = c.seconds + c.nanoseconds / 1e9L;
    EXPECT_GE(ahead, asked) << c.seconds << " s " << c.nanoseconds << " ns";
    EXPECT_LT(ahead, asked + 1) << c.seconds << " s " << c.nanoseconds << " ns";
    EXPECT_EQ(reached(monotonicNow(), deadline), asked == 0) << c.seconds << " s " << c.nanoseconds;
  }
}

// Once the deadline has passed there is no other try and no nap; before it, one nap of the length
// asked, or of what is left when that is less, and errno as it was.
TEST(Retries, NapUntilTheDeadlineThenStop) {
  const struct {
    const char* what;
    long ahead;  // nanoseconds from now to the deadline; negative: passed
    long nap;
    bool again;
    double least, most;  // seconds the call may take (most generous for a loaded machine)
  } cases[] = {
      {"deadline passed", -1'000'000, 50'000'000, false, 0, 0.04},
      {"deadline now", 0, 50'000'000, false, 0, 0.04},
      {"a whole nap", 2'000'000'000, 30'000'000, true, 0.03, 1.0},
      {"the rest before the deadline", 20'000'000, 900'000'000, true, 0.0, 0.5},
  };
  for (const auto& c : cases) {
    timespec deadline = deadlineAfter({0, c.ahead < 0 ? 0 : c.ahead});
    if (c.ahead < 0) deadline.tv_sec -= 1;
    const timespec before = monotonicNow();
    errno = EAGAIN;
    EXPECT_EQ(again(Retry{deadline, c.nap}), c.again) << c.what;
    EXPECT_EQ(errno, EAGAIN) << c.what;
    const timespec after = monotonicNow();
    const double took =
        double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_GE(took, c.least) << c.what;
    EXPECT_LT(took, c.most) << c.what;
  }
}

// With no lease on the file the open is the plain open; its failures are the system's.
TEST(LeaseOpen, WithoutALeaseIsThePlainOpen) {
  const TempDir dir(TempDir::Enter::yes);
  const mode_t mask = umask(022);
  umask(mask);
  write_bytes("file", "bytes");
  const timespec deadline = deadlineAfter({0, 0});
  const int fd = openPastLease(AT_FDCWD, "file", O_RDONLY | O_CLOEXEC, 0600, deadline);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_EQ(openPastLease(AT_FDCWD, "missing", O_RDONLY | O_CLOEXEC, 0600, deadline), -1);
  EXPECT_EQ(errno, ENOENT);
  const int made = openPastLease(AT_FDCWD, "made", O_WRONLY | O_CREAT | O_CLOEXEC, 0640, deadline);
  EXPECT_GE(made, 0);
  if (made >= 0) close(made);
  struct stat st {};
  EXPECT_EQ(stat("made", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);
}

// Seconds on the monotonic clock since `before`.
double since(const timespec& before) {
  const timespec now = monotonicNow();
  return double(now.tv_sec - before.tv_sec) + double(now.tv_nsec - before.tv_nsec) / 1e9;
}

// A lock another open file description holds: waited for until the deadline, also with every
// signal blocked (the wait's own timer gets through), the mask left as it was; a range beside it
// is had at once; one let go during the wait is had then.
TEST(LockWithin, WaitsUntilTheDeadlineOrTheLockIsLetGo) {
  const TempDir dir(TempDir::Enter::yes);
  write_bytes("tally", std::string(38, '\0'));
  const int holder = open("tally", O_RDWR | O_CLOEXEC), waiter = open("tally", O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_GE(waiter, 0);
  const LockKind record = {F_WRLCK, 0, 38}, after = {F_WRLCK, 38, 1};
  ASSERT_EQ(lockWithin(holder, record, deadlineAfter({0, 0})), 0);

  sigset_t all, blocked, before, left;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &before);
  sigprocmask(SIG_SETMASK, nullptr, &blocked);  // all the system lets a process block
  timespec begun = monotonicNow();
  EXPECT_EQ(lockWithin(waiter, record, deadlineAfter({0, 100'000'000})), EAGAIN);
  const double waited = since(begun);
  sigprocmask(SIG_SETMASK, &before, &left);
  EXPECT_GE(waited, 0.1);
  EXPECT_LT(waited, 1.0);
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    EXPECT_EQ(sigismember(&left, sig), sigismember(&blocked, sig))
        << "the wait changed signal " << sig << "'s mask";
  }

  begun = monotonicNow();
  EXPECT_EQ(lockWithin(waiter, after, deadlineAfter({5, 0})), 0);
  EXPECT_LT(since(begun), 0.1);

  std::thread letGo([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unlock(holder, {F_WRLCK, 0, 38});
  });
  begun = monotonicNow();
  EXPECT_EQ(lockWithin(waiter, record, deadlineAfter({5, 0})), 0);
  EXPECT_LT(since(begun), 1.0);
  letGo.join();
  close(holder);
  close(waiter);
}

// flock's whole-file lock another open file description holds: waited for until the deadline, or
// had once let go during the wait; an fcntl lock on the whole file is apart from it, had at once
// beside it, and never keeps it out.
TEST(LockWithin, WholeFileLockIsApartFromRanges) {
  const TempDir dir(TempDir::Enter::yes);
  write_bytes("bulletin", "text\r\n");
  const int holder = open("bulletin", O_RDWR | O_CLOEXEC),
            waiter = open("bulletin", O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_GE(waiter, 0);
  const LockKind turn = {F_WRLCK, 0, 0, LockBy::WholeFile}, range = {F_WRLCK, 0, 0};
  ASSERT_EQ(lockWithin(holder, turn, deadlineAfter({0, 0})), 0);

  timespec begun = monotonicNow();
  EXPECT_EQ(lockWithin(waiter, turn, deadlineAfter({0, 100'000'000})), EAGAIN);
  EXPECT_GE(since(begun), 0.1);
  EXPECT_EQ(lockWithin(waiter, range, deadlineAfter({0, 0})), 0) << "the range waited for flock";

  std::thread letGo([holder, turn] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unlock(holder, turn);
  });
  begun = monotonicNow();
  EXPECT_EQ(lockWithin(waiter, turn, deadlineAfter({5, 0})), 0);
  EXPECT_LT(since(begun), 1.0);
  letGo.join();
  EXPECT_EQ(lockWithin(holder, turn, deadlineAfter({0, 0})), EAGAIN) << "flock not held";
  close(holder);
  close(waiter);
}

}  // namespace
}  // namespace wktally
