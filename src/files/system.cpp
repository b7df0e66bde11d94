// The real side of the seam of system.h: each function is libc's call of the same name.
#include "files/system.h"

#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace wktally::sys {

// Hands file-system, locking and clock requests to libc, keeping no state and checking no
// argument, so valid descriptors and pointers are the caller's duty. Results and errno pass
// through untouched: nothing is retried on EINTR, and pread or pwrite may move fewer bytes than
// asked. The leading `::` matters, since an unqualified openat in this namespace would call
// itself.
int openat(int dirFd, const char* name, int flags, mode_t mode) {
  return ::openat(dirFd, name, flags, mode);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  // With no flags the older renameat does the same work, so a plain rename needs no renameat2
  // support from the kernel.
  return flags == 0 ? ::renameat(fromDir, from, toDir, to)
                    : ::renameat2(fromDir, from, toDir, to, flags);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return ::linkat(fromDir, from, toDir, to, flags);
}

int unlinkat(int dirFd, const char* name, int flags) {
  return ::unlinkat(dirFd, name, flags);
}

int fstatat(int dirFd, const char* name, struct stat* status, int flags) {
  return ::fstatat(dirFd, name, status, flags);
}

int fstat(int fd, struct stat* status) {
  return ::fstat(fd, status);
}

int statx(int dirFd, const char* name, int flags, unsigned mask, struct statx* status) {
  return ::statx(dirFd, name, flags, mask, status);
}

int fstatfs(int fd, struct statfs* status) {
  return ::fstatfs(fd, status);
}

int faccessat(int dirFd, const char* name, int mode, int flags) {
  return ::faccessat(dirFd, name, mode, flags);
}

int fcntlLock(int fd, int command, struct flock* lock) {
  // F_OFD_GETLK writes its answer into `lock`, so the caller's structure may change.
  return ::fcntl(fd, command, lock);
}

int flock(int fd, int operation) {
  return ::flock(fd, operation);
}

int dupCloexec(int fd) {
  // The 0 is the lowest descriptor number allowed, not a flag. The copy shares its file offset and
  // its open-file-description locks with `fd`.
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int fchown(int fd, uid_t owner, gid_t group) {
  return ::fchown(fd, owner, group);
}

int fchmod(int fd, mode_t mode) {
  return ::fchmod(fd, mode);
}

int ftruncate(int fd, off_t length) {
  return ::ftruncate(fd, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  return ::fallocate(fd, mode, offset, length);
}

ssize_t pread(int fd, void* data, std::size_t size, off_t offset) {
  return ::pread(fd, data, size, offset);
}

ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  return ::pwrite(fd, data, size, offset);
}

int fsync(int fd) {
  return ::fsync(fd);
}

int fdatasync(int fd) {
  return ::fdatasync(fd);
}

int getInodeFlags(int fd, int* flags) {
  return ::ioctl(fd, FS_IOC_GETFLAGS, flags);
}

int monotonicClock(timespec* now) {
  return ::clock_gettime(CLOCK_MONOTONIC, now);
}

}  // namespace wktally::sys
