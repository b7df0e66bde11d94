/*
 * Runs a command and appends what it cost to a file, more finely than a shell or GNU time can
 * (they give 1 ms or 10 ms; a run costs well under one).
 *
 *   meter [-n N] OUT COMMAND [ARG...]
 *
 * Forks N copies (default 1), each held at a barrier, then releases them all at once; the wall
 * time runs from the release to the last exit.  With N = 1 the line is
 * "wall_us user+sys_us maxrss_kib status", otherwise "wall_us failures" (copies that did not exit
 * with status 0).  The children's user+sys come from wait4's rusage, which Linux takes from the
 * scheduler's run time, to the microsecond.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double nowUs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

int main(int argc, char** argv) {
  int n = 1, arg = 1;
  if (argc > 2 && strcmp(argv[1], "-n") == 0) {
    n = atoi(argv[2]);
    arg = 3;
  }
  if (n < 1 || argc - arg < 2) {
    fprintf(stderr, "usage: meter [-n N] OUT COMMAND [ARG...]\n");
    return 2;
  }
  FILE* out = fopen(argv[arg], "a");
  if (!out) {
    perror(argv[arg]);
    return 2;
  }
  char** command = argv + arg + 1;
  int barrier[2];
  if (pipe(barrier) != 0) return 2;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      return 2;
    }
    if (pid == 0) {
      char c;
      close(barrier[1]);
      while (read(barrier[0], &c, 1) > 0) {
      }
      close(barrier[0]);
      execvp(command[0], command);
      _exit(127);
    }
  }
  close(barrier[0]);
  const double start = nowUs();
  close(barrier[1]); /* end of file at the barrier: every copy goes */
  int failures = 0, status = 0;
  struct rusage usage;
  for (int i = 0; i < n; ++i) {
    if (wait4(-1, &status, 0, &usage) < 0) return 2;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  const double wall = nowUs() - start;
  if (n == 1) {
    const double cpu = usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec +
                       usage.ru_stime.tv_sec * 1e6 + usage.ru_stime.tv_usec;
    fprintf(out, "%.0f %.0f %ld %d\n", wall, cpu, usage.ru_maxrss, status);
  } else {
    fprintf(out, "%.0f %d\n", wall, failures);
  }
  return fclose(out) == 0 ? 0 : 2;
}
