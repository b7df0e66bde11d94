/*
 * Holds a read lock on files as a reader may (fcntl F_SETLK, F_RDLCK, the whole file), each opened
 * for reading only, until it is killed.
 *
 *   reader FILE...
 *
 * Prints "ready" once every lock is held; exits 1 when one cannot be had.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    const int fd = open(argv[i], O_RDONLY);
    if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) {
      perror(argv[i]);
      return 1;
    }
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
