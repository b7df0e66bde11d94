/* Helper of terminal_test.sh, built with the tests under the program's warnings (CMakeLists.txt).
 *
 * terminal_helper hold FILE
 *   Takes the lock a run of wktally takes on FILE (an OFD write lock on the whole file), says
 *   "locked", then obeys one command a line on standard input:
 *   - release: drops the lock and says "released NS";
 *   - release-kill PID SIG US: drops the lock, waits US microseconds and sends SIG to PID; says
 *     "held" if another holder had the lock when the signal went, else "free";
 *   - quit: ends, which drops the lock.
 *
 * terminal_helper queued TTY
 *   Says how many bytes of typed input wait on the terminal TTY.
 *
 * terminal_helper run STATUS PIDFILE PROGRAM ARGS...
 *   Runs PROGRAM in the foreground of the calling shell's terminal, writes its process id to
 *   PIDFILE and, when it ends, "exit N NS" or "signal N NS" to STATUS.  Exits as a shell reports
 *   the status (N, or 128 + N).
 *
 * NS is the CLOCK_REALTIME time in nanoseconds, as `date +%s%N` prints it.  Files are written
 * whole under a temporary name and renamed, so a reader never sees them half written.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static struct flock wholeFile(short type) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

static int lockWait(int fd) {
  struct flock lock = wholeFile(F_WRLCK);
  int result;
  while ((result = fcntl(fd, F_OFD_SETLKW, &lock)) != 0 && errno == EINTR) {
  }
  return result;
}

static int unlock(int fd) {
  struct flock lock = wholeFile(F_UNLCK);
  return fcntl(fd, F_OFD_SETLK, &lock);
}

/* Whether an open file description other than ours holds a lock on the file. */
static int heldByOther(int fd) {
  struct flock lock = wholeFile(F_WRLCK);
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

static void spin(long microseconds) {
  const long long end = nowNs() + microseconds * 1000LL;
  while (nowNs() < end) {
  }
}

static int hold(const char* path) {
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 || lockWait(fd) != 0) {
    perror(path);
    return 1;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("locked\n");
  char line[256];
  while (fgets(line, sizeof line, stdin)) {
    int pid, sig;
    long us;
    if (strcmp(line, "quit\n") == 0) break;
    if (strcmp(line, "release\n") == 0) {
      if (unlock(fd) != 0) return perror("unlock"), 1;
      printf("released %lld\n", nowNs());
    } else if (sscanf(line, "release-kill %d %d %ld", &pid, &sig, &us) == 3) {
      if (unlock(fd) != 0) return perror("unlock"), 1;
      spin(us);
      const int held = heldByOther(fd);
      kill(pid, sig);
      printf("%s\n", held ? "held" : "free");
    } else {
      fprintf(stderr, "unknown command: %s", line);
      return 2;
    }
  }
  return 0;
}

static int queued(const char* tty) {
  const int fd = open(tty, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  int count = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &count) != 0) return perror(tty), 1;
  printf("%d\n", count);
  return 0;
}

static void writeWhole(const char* path, const char* text) {
  char temp[4096];
  snprintf(temp, sizeof temp, "%s.tmp", path);
  FILE* out = fopen(temp, "w");
  if (!out) return;
  fputs(text, out);
  if (fclose(out) == 0) rename(temp, path);
}

static int run(const char* statusPath, const char* pidPath, char** argv) {
  const pid_t pid = fork();
  if (pid < 0) return perror("fork"), 127;
  if (pid == 0) {
    execvp(argv[0], argv);
    perror(argv[0]);
    _exit(127);
  }
  char text[64];
  snprintf(text, sizeof text, "%d\n", (int)pid);
  writeWhole(pidPath, text);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return perror("waitpid"), 127;
  }
  const long long ended = nowNs();
  int code;
  if (WIFSIGNALED(status)) {
    snprintf(text, sizeof text, "signal %d %lld\n", WTERMSIG(status), ended);
    code = 128 + WTERMSIG(status);
  } else {
    snprintf(text, sizeof text, "exit %d %lld\n", WEXITSTATUS(status), ended);
    code = WEXITSTATUS(status);
  }
  writeWhole(statusPath, text);
  return code;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "hold") == 0) return hold(argv[2]);
  if (argc == 3 && strcmp(argv[1], "queued") == 0) return queued(argv[2]);
  if (argc >= 5 && strcmp(argv[1], "run") == 0) return run(argv[2], argv[3], argv + 4);
  fprintf(stderr, "usage: %s hold FILE | queued TTY | run STATUS PIDFILE PROGRAM ARGS...\n",
          argv[0]);
  return 2;
}
