// The seam between the program and the system: every file-system call the bulletins' placement and
// the tally file make goes through these plain functions, and so does the monotonic clock their
// waits are bounded by. The program links the
// real ones (system.cpp), each a straight call of libc's function of the same name; the unit tests
// beside the placement and the tally file link a fake instead (system_fake.cpp), which makes the
// same calls but can fail, stall or plant a file on the n-th call of a kind. Each returns what
// libc's call returns, with errno set as it sets it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>

namespace wktally::sys {

int openat(int dirFd, const char* name, int flags, mode_t mode = 0);
// renameat2: `flags` 0 is a plain rename, else RENAME_NOREPLACE or RENAME_EXCHANGE.
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags);
int unlinkat(int dirFd, const char* name, int flags);
int fstatat(int dirFd, const char* name, struct stat* status, int flags);
int fstat(int fd, struct stat* status);
int statx(int dirFd, const char* name, int flags, unsigned mask, struct statx* status);
int fstatfs(int fd, struct statfs* status);
int faccessat(int dirFd, const char* name, int mode, int flags);
// fcntl with a lock (F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK, ...).
int fcntlLock(int fd, int command, struct flock* lock);
// flock: a whole-file lock of its own kind, apart from fcntl's.
int flock(int fd, int operation);
// fcntl(fd, F_DUPFD_CLOEXEC, 0).
int dupCloexec(int fd);
int fchown(int fd, uid_t owner, gid_t group);
int fchmod(int fd, mode_t mode);
int ftruncate(int fd, off_t length);
int fallocate(int fd, int mode, off_t offset, off_t length);
ssize_t pread(int fd, void* data, std::size_t size, off_t offset);
ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset);
int fsync(int fd);
int fdatasync(int fd);
// ioctl(fd, FS_IOC_GETFLAGS): the file's inode flags (append-only, immutable, ...) in `flags`.
int getInodeFlags(int fd, int* flags);
// clock_gettime(CLOCK_MONOTONIC): the clock every wait's deadline is on.
int monotonicClock(timespec* now);

}  // namespace wktally::sys
