/* Put under the program with LD_PRELOAD: a change of owner that reports success and does nothing,
   as some FUSE views (bindfs --chown-ignore) and file servers do. */
#include <sys/types.h>
#include <unistd.h>

int fchown(int fd, uid_t owner, gid_t group) {
  (void)fd;
  (void)owner;
  (void)group;
  return 0;
}
