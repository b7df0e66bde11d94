/* Put under the program with LD_PRELOAD: a system without unnamed files, where every open with
   O_TMPFILE fails as on a file system that cannot make them (EOPNOTSUPP). Every other open goes to
   the system as it is. When TMPFILE_SHIM_LOG names a file, each refusal adds a line to it, so
   that a test can tell the refusal was met. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

static int refused(void) {
  const char* log = getenv("TMPFILE_SHIM_LOG");
  if (log != NULL) {
    const int fd =
        (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      (void)!write(fd, "O_TMPFILE refused\n", 18);
      close(fd);
    }
  }
  errno = EOPNOTSUPP;
  return -1;
}

static int shimmed_openat(int dirfd, const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) return refused();
  return (int)syscall(SYS_openat, dirfd, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode =
      (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
  va_end(args);
  return shimmed_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode =
      (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
  va_end(args);
  return shimmed_openat(dirfd, path, flags, mode);
}
