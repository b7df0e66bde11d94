// The fake side of the seam (system_fake.h): the real calls, with the faults a test planned.
#include "files/system_fake.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "files/system.h"

namespace wktally::fake {

namespace {

// How far ahead of the real monotonic clock the fake's reads.
long long& clockAhead() {
  // Lives as long as the process, so a jump carries over into the next test unless reset() sets it
  // back to 0.
  static long long milliseconds = 0;
  return milliseconds;
}

// The counter belongs to the fault, not to the kind of call, so two faults on the same kind each
// count their own matches.
struct Planned {
  Fault fault;
  int seen = 0;  // calls that matched so far
};

// Kept in the order of injection, which allowed() follows: when several faults fail one call, the
// last one's errno is the one reported.
std::vector<Planned>& planned() {
  static std::vector<Planned> faults;
  return faults;
}

std::vector<Made>& made() {
  static std::vector<Made> log;
  return log;
}

// Returns the path /proc shows for the descriptor `fd` (the working directory for AT_FDCWD).
std::string pathOfFd(int fd) {
  // readlink adds no terminating zero, so the string is built from the returned length. A
  // descriptor that cannot be resolved, such as a closed one, gives "?".
  char buffer[PATH_MAX];
  const std::string link =
      fd == AT_FDCWD ? "/proc/self/cwd" : "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, std::size_t(n)) : "?";
}

// Returns the path of `name` in the directory `dirFd`.
std::string pathAt(int dirFd, const char* name) {
  // An absolute name ignores `dirFd`, as it does in the real calls, and an empty one stands for
  // the descriptor itself. Otherwise the two are only joined: "b" in /tmp/a gives /tmp/a/b, with
  // no ".." or link in the name resolved.
  if (name[0] == '/') return name;
  if (name[0] == '\0') return pathOfFd(dirFd);
  return pathOfFd(dirFd) + "/" + name;
}

// Calls libc directly rather than through the seam, so planting is neither logged nor counted and
// cannot set off another fault.
void plant(const Fault& fault) {
  const char* path = fault.path.c_str();
  switch (fault.plant) {
    case Plant::Nothing:
      return;
    // Unlinking first gives the path a new inode: a descriptor open on the old file keeps the old
    // bytes, and a link at the path is replaced, not written through.
    case Plant::File: {
      ::unlink(path);
      const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return;
      if (::write(fd, fault.text.data(), fault.text.size()) < 0) {
        // The test sees the file's bytes for itself.
      }
      if (fault.owner != uid_t(-1) && ::fchown(fd, fault.owner, gid_t(-1)) != 0) {
        // Likewise its owner.
      }
      ::close(fd);
      return;
    }
    case Plant::Symlink:
      ::unlink(path);
      // lchown changes the link's own owner; chown would follow it to the target. The group -1
      // leaves the group as it is.
      if (::symlink(fault.text.c_str(), path) == 0 && fault.owner != uid_t(-1)) {
        ::lchown(path, fault.owner, gid_t(-1));
      }
      return;
    case Plant::Remove:
      ::unlink(path);
      return;
  }
}

// Logs the call `call` about `path` and applies the faults planned for it. Returns false, with
// errno set, when one of them fails it.
bool allowed(Call call, const std::string& path, long flags) {
  // Stays 0 unless a firing fault has an errno. The loop does not stop at the first failure, so
  // later matching faults still plant, stall and move the clock.
  int err = 0;
  for (Planned& p : planned()) {
    const Fault& f = p.fault;
    // A lock's command is a number, not bits: matched whole.
    const bool flagsMatch = call == Call::Lock ? f.withFlags == 0 || flags == f.withFlags
                                               : (flags & f.withFlags) == f.withFlags;
    // `about` is sought anywhere in the path, so for a rename or link it may match either of the
    // two joined paths.
    if (f.call != call || (!f.about.empty() && path.find(f.about) == std::string::npos) ||
        !flagsMatch) {
      continue;
    }
    // Matches are counted even outside the firing window. With nth 3 and times 2, matches 3 and 4
    // fire and 5 does not; with times 0, every match from 3 on fires.
    const int number = ++p.seen;
    if (number < f.nth || (f.times != 0 && number >= f.nth + f.times)) continue;
    plant(f);
    if (f.stallMilliseconds > 0) {
      // Split because tv_nsec must stay below one second: 2500 ms becomes 2 s and 500000000 ns.
      const timespec nap = {f.stallMilliseconds / 1000, (f.stallMilliseconds % 1000) * 1000000};
      // A caught signal ends the stall early; the rest is not slept.
      nanosleep(&nap, nullptr);
    }
    // Jumps add up over firings, and a fault on any kind of call can move the clock.
    clockAhead() += f.aheadMilliseconds;
    if (f.err != 0) err = f.err;
  }
  made().push_back({call, path, flags, err != 0, err});
  // Set last, because planting, sleeping and logging may change errno themselves.
  if (err != 0) errno = err;
  return err == 0;
}

// Returns `result`, the result of the call last logged, noting its errno in the log.
template <typename Result>
Result done(Result result) {
  // Writes to the newest log entry, so it must follow its own allowed() with no other seam call
  // between. `failed` stays false here: it marks planned failures only.
  if (result < 0) made().back().err = errno;
  return result;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): in the order of Fault's members
Fault failing(Call call, int err, const char* about, long withFlags, int nth, int times) {
  // The members not set here keep their defaults, so a caller can add a plant or a stall before
  // inject(). `times` defaults to 0 in this function but to 1 in a bare Fault.
  Fault f;
  f.call = call;
  f.err = err;
  f.about = about;
  f.withFlags = withFlags;
  f.nth = nth;
  f.times = times;
  return f;
}

void inject(const Fault& fault) {
  // Stores a copy with its count at 0: later changes to the caller's fault have no effect, and
  // earlier calls do not count towards `nth`.
  planned().push_back({fault, 0});
}

void reset() {
  // Files and links already planted stay on disk.
  planned().clear();
  made().clear();
  clockAhead() = 0;
}

int count(Call call) {
  int n = 0;
  for (const Made& m : made()) n += m.call == call ? 1 : 0;
  return n;
}

const std::vector<Made>& calls() {
  // This is the live log, not a snapshot: later seam calls append to it, which may invalidate
  // iterators, and reset() empties it.
  return made();
}

}  // namespace wktally::fake

namespace wktally::sys {

using fake::Call;

int openat(int dirFd, const char* name, int flags, mode_t mode) {
  // The pattern of the wrappers below: a planned failure returns -1 before the real call, so
  // nothing is opened or changed by it.
  if (!fake::allowed(Call::Open, fake::pathAt(dirFd, name), flags)) return -1;
  return fake::done(::openat(dirFd, name, flags, mode));
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  // Resolved before the call, so the log shows the paths as they stood before any planted change.
  const std::string paths = fake::pathAt(fromDir, from) + " " + fake::pathAt(toDir, to);
  if (!fake::allowed(Call::Rename, paths, long(flags))) return -1;
  return fake::done(flags == 0 ? ::renameat(fromDir, from, toDir, to)
                               : ::renameat2(fromDir, from, toDir, to, flags));
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  const std::string paths = fake::pathAt(fromDir, from) + " " + fake::pathAt(toDir, to);
  if (!fake::allowed(Call::Link, paths, flags)) return -1;
  return fake::done(::linkat(fromDir, from, toDir, to, flags));
}

int unlinkat(int dirFd, const char* name, int flags) {
  if (!fake::allowed(Call::Unlink, fake::pathAt(dirFd, name), flags)) return -1;
  return fake::done(::unlinkat(dirFd, name, flags));
}

int fstatat(int dirFd, const char* name, struct stat* status, int flags) {
  if (!fake::allowed(Call::Stat, fake::pathAt(dirFd, name), flags)) return -1;
  return fake::done(::fstatat(dirFd, name, status, flags));
}

int fstat(int fd, struct stat* status) {
  // Logged with flags 0, so a Stat fault with nonzero `withFlags` matches fstatat or statx but not
  // this.
  if (!fake::allowed(Call::Stat, fake::pathOfFd(fd), 0)) return -1;
  return fake::done(::fstat(fd, status));
}

int statx(int dirFd, const char* name, int flags, unsigned mask, struct statx* status) {
  if (!fake::allowed(Call::Stat, fake::pathAt(dirFd, name), flags)) return -1;
  return fake::done(::statx(dirFd, name, flags, mask, status));
}

int fstatfs(int fd, struct statfs* status) {
  if (!fake::allowed(Call::FsStat, fake::pathOfFd(fd), 0)) return -1;
  return fake::done(::fstatfs(fd, status));
}

int faccessat(int dirFd, const char* name, int mode, int flags) {
  if (!fake::allowed(Call::Access, fake::pathAt(dirFd, name), flags)) return -1;
  return fake::done(::faccessat(dirFd, name, mode, flags));
}

int fcntlLock(int fd, int command, struct flock* lock) {
  // On Linux F_OFD_GETLK is 36 and F_OFD_SETLK 37; 37 & 36 is 36, so a bit test would confuse
  // them.
  if (!fake::allowed(Call::Lock, fake::pathOfFd(fd), command)) return -1;
  return fake::done(::fcntl(fd, command, lock));
}

int flock(int fd, int operation) {
  // Matched by bits: a fault with LOCK_EX (2) also hits LOCK_EX | LOCK_NB (6), while one with
  // LOCK_NB hits just the tries that do not wait.
  if (!fake::allowed(Call::Flock, fake::pathOfFd(fd), operation)) return -1;
  return fake::done(::flock(fd, operation));
}

int dupCloexec(int fd) {
  if (!fake::allowed(Call::Dup, fake::pathOfFd(fd), 0)) return -1;
  return fake::done(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

int fchown(int fd, uid_t owner, gid_t group) {
  if (!fake::allowed(Call::Chown, fake::pathOfFd(fd), 0)) return -1;
  return fake::done(::fchown(fd, owner, group));
}

int fchmod(int fd, mode_t mode) {
  if (!fake::allowed(Call::Chmod, fake::pathOfFd(fd), long(mode))) return -1;
  return fake::done(::fchmod(fd, mode));
}

int ftruncate(int fd, off_t length) {
  // The length takes the place of flags and is matched by bits: `withFlags` 4096 matches a length
  // of 12288 too.
  if (!fake::allowed(Call::Truncate, fake::pathOfFd(fd), long(length))) return -1;
  return fake::done(::ftruncate(fd, length));
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  if (!fake::allowed(Call::Allocate, fake::pathOfFd(fd), mode)) return -1;
  return fake::done(::fallocate(fd, mode, offset, length));
}

ssize_t pread(int fd, void* data, std::size_t size, off_t offset) {
  // `withFlags` 0 matches every offset, so it cannot single out reads at the start; use `nth` or
  // the log for that.
  if (!fake::allowed(Call::Read, fake::pathOfFd(fd), long(offset))) return -1;
  return fake::done(::pread(fd, data, size, offset));
}

ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  if (!fake::allowed(Call::Write, fake::pathOfFd(fd), long(offset))) return -1;
  return fake::done(::pwrite(fd, data, size, offset));
}

int fsync(int fd) {
  if (!fake::allowed(Call::Sync, fake::pathOfFd(fd), 0)) return -1;
  return fake::done(::fsync(fd));
}

int fdatasync(int fd) {
  // Shares its kind with fsync, so `nth` and count() take both together.
  if (!fake::allowed(Call::Sync, fake::pathOfFd(fd), 0)) return -1;
  return fake::done(::fdatasync(fd));
}

int getInodeFlags(int fd, int* flags) {
  if (!fake::allowed(Call::Flags, fake::pathOfFd(fd), 0)) return -1;
  return fake::done(::ioctl(fd, FS_IOC_GETFLAGS, flags));
}

int monotonicClock(timespec* now) {
  // The path is empty, so a Clock fault must leave `about` empty to match.
  if (!fake::allowed(Call::Clock, "", 0)) return -1;
  const int done = ::clock_gettime(CLOCK_MONOTONIC, now);
  // Read after allowed(), so a jump planned on this very call already shows in its result.
  const long long ahead = fake::clockAhead();
  now->tv_sec += time_t(ahead / 1000);
  now->tv_nsec += long(ahead % 1000) * 1000000;
  // One carry is enough for a jump that is not negative, as both parts are below a second: 10.7 s
  // with 1500 ms ahead gives 11 s and 1200000000 ns, then 12.2 s.
  if (now->tv_nsec >= 1000000000) {
    now->tv_nsec -= 1000000000;
    ++now->tv_sec;
  }
  return done;
}

}  // namespace wktally::sys
