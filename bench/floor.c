/*
 * The file work of one counting run and nothing else, with as few system calls as it allows:
 * the least a counting run can cost.  Not the program: no name lookup, no console, no checks
 * beyond stopping at the first failure.
 *
 *   floor ANSI_BYTES PLAIN_BYTES [pause|report|empty]
 *
 * In the working directory: locks wktally.dat, reads and writes its 38 bytes, writes
 * .wktally.WEEKLY.ANS and .wktally.WEEKLY.ASC (created exclusively, of the given sizes), renames
 * them over WEEKLY.ANS and WEEKLY.ASC (holding the old ones open), unlocks, syncs the tally, both
 * new files and the directory.  With "pause", it then sleeps until 18/18.2 s after the unlock;
 * with "report", it prints how long it held the lock, in microseconds, read from the vDSO's clock
 * (no system call) as the lock is taken and before it is released.  With "empty", it takes the
 * lock and lets it go at once, and does nothing else: what a tracer's stops around the two fcntl
 * calls cost, the least any locked section measures under strace.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void die(const char* what) {
  perror(what);
  exit(1);
}

static void lock(int fd, short type, int cmd) {
  struct flock l;
  memset(&l, 0, sizeof l);
  l.l_type = type;
  l.l_whence = SEEK_SET;
  if (fcntl(fd, cmd, &l) != 0) die("fcntl");
}

/* Creates `name` in `dir` exclusively and writes `size` bytes of `text` to it. */
static int writeNew(int dir, const char* name, const char* text, size_t size) {
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) { /* left by a killed run: only a lock holder comes here */
    if (unlinkat(dir, name, 0) != 0) die("unlinkat");
    fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  }
  if (fd < 0) die("openat new");
  if (pwrite(fd, text, size, 0) != (ssize_t)size) die("pwrite bulletin");
  return fd;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: floor ANSI_BYTES PLAIN_BYTES [pause|report|empty]\n");
    return 2;
  }
  const size_t ansiSize = strtoul(argv[1], NULL, 10), plainSize = strtoul(argv[2], NULL, 10);
  const int pause = argc > 3 && strcmp(argv[3], "pause") == 0;
  const int report = argc > 3 && strcmp(argv[3], "report") == 0;
  const int empty = argc > 3 && strcmp(argv[3], "empty") == 0;
  struct timespec locked, unlocked;
  static char text[65536];
  if (ansiSize > sizeof text || plainSize > sizeof text) return 2;
  memset(text, 0xDB, sizeof text);

  const int tally = open("wktally.dat", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (tally < 0) die("open tally");
  lock(tally, F_WRLCK, F_OFD_SETLKW);
  if (empty) {
    lock(tally, F_UNLCK, F_OFD_SETLK);
    return 0;
  }
  if (report) clock_gettime(CLOCK_MONOTONIC, &locked);
  unsigned char record[38] = {0};
  if (pread(tally, record, sizeof record, 0) < 0) die("pread");
  /* Today's weekday in UTC, Sunday 0 (1 January 1970 was a Thursday); time() is the vDSO's, no
     system call, and the time zone is not read.  The low byte is enough for a floor. */
  record[10 + 4 * ((time(NULL) / 86400 + 4) % 7)]++;
  if (pwrite(tally, record, sizeof record, 0) != (ssize_t)sizeof record) die("pwrite tally");

  const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) die("open dir");
  const int ansi = writeNew(dir, ".wktally.WEEKLY.ANS", text, ansiSize);
  const int plain = writeNew(dir, ".wktally.WEEKLY.ASC", text, plainSize);
  const int oldAnsi = openat(dir, "WEEKLY.ANS", O_PATH | O_CLOEXEC); /* -1 on the first run */
  const int oldPlain = openat(dir, "WEEKLY.ASC", O_PATH | O_CLOEXEC);
  if (renameat(dir, ".wktally.WEEKLY.ANS", dir, "WEEKLY.ANS") != 0) die("renameat");
  if (renameat(dir, ".wktally.WEEKLY.ASC", dir, "WEEKLY.ASC") != 0) die("renameat");
  if (report) clock_gettime(CLOCK_MONOTONIC, &unlocked);
  lock(tally, F_UNLCK, F_OFD_SETLK);
  if (pause) clock_gettime(CLOCK_MONOTONIC, &unlocked);

  if (fdatasync(tally) != 0) die("fdatasync tally");
  if (fsync(ansi) != 0 || fsync(plain) != 0) die("fsync bulletin");
  if (fsync(dir) != 0) die("fsync dir");
  if (oldAnsi >= 0) close(oldAnsi);
  if (oldPlain >= 0) close(oldPlain);

  if (report) {
    printf("%.1f\n",
           (unlocked.tv_sec - locked.tv_sec) * 1e6 + (unlocked.tv_nsec - locked.tv_nsec) / 1e3);
  }
  if (pause) {
    /* 18 ticks of the 18.2 Hz timer: 0.989011 s, counted from the unlock. */
    long ns = unlocked.tv_nsec + 989010989L;
    struct timespec until = {unlocked.tv_sec + ns / 1000000000L, ns % 1000000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
    }
  }
  return 0;
}
