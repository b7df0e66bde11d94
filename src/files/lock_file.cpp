// Lock files beside a file whose locks its file system does not carry between machines: which
// file systems need one, who holds one, and taking, breaking and letting one go. Written here
// rather than taken from liblockfile, whose lock_create waits in whole seconds (5 s and more
// between tries, against a run's 10 s for everything), breaks a lock file only after 5 minutes,
// tells a dead holder by its process ID alone (wrong for a holder on another machine), removes a
// stale one by name (so two breakers can both take the lock) and obeys whatever file it finds,
// whoever planted it.
#include "files/lock_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "files/system.h"
#include "files/waiting.h"

namespace wktally {

namespace {

// statfs's f_type of the file systems that carry locks between every user of a file: local
// ones, whose users are all on this machine, and overlays of them.
constexpr long LocalFileSystems[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
    0x858458F6,  // ramfs
    0xF2F52010,  // f2fs
    0x3153464A,  // jfs
    0x52654973,  // reiserfs
    0x2FC12FC1,  // zfs
    0xCA451A4E,  // bcachefs
    0x3434,      // nilfs2
    0x794C7630,  // overlay
    0x4D44,      // vfat, msdos
    0x2011BAB0,  // exfat
};
constexpr long NfsFileSystem = 0x6969;

// NFS mount options that keep locks on the client: no lock manager, or locks kept locally.
constexpr const char* NoLock = "nolock";
constexpr const char* LocalLock = "local_lock=";
constexpr const char* LocalLockNone = "none";

// Where the system tells this boot apart from every other, and its mounts.
constexpr const char* BootIdFile = "/proc/sys/kernel/random/boot_id";
constexpr const char* MountInfoFile = "/proc/self/mountinfo";
constexpr const char* UnknownBoot = "-";

// How long apart a run asks for a lock file another holds.
constexpr long LockFileNapNanoseconds = 2L * 1000 * 1000;

// Bits of a lock file (less the umask): anyone may read who holds it.
constexpr mode_t LockFileMode = 0644;

// The most of a lock file's text that is read: far more than a holder's text.
constexpr std::size_t HolderTextMax = 512;

// Returns the whole of the small file `path` (what could be read of it).
std::string readSmallFile(const char* path, std::size_t most) {
  const FileHandle file(sys::openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd < 0) return "";
  std::string text(most, '\0');
  std::size_t got = 0;
  readFully(file.fd, text.data(), text.size(), AtFileOffset, &got);
  text.resize(got);
  return text;
}

// Returns the words of `text` split at `separator`, empty words left out.
std::vector<std::string> wordsOf(const std::string& text, char separator) {
  std::vector<std::string> words;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t end = text.find(separator, from);
    if (end == std::string::npos) end = text.size();
    if (end > from) words.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return words;
}

// Returns `host` fit to be part of a file name: '/' and blanks become '_'.
std::string namePart(std::string host) {
  for (char& c : host) {
    if (c == '/' || c == ' ' || c == '\t' || c == '\n') c = '_';
  }
  return host;
}

// Returns true when the process `pid` of this host is alive (or another user's, which this run may
// not signal).
bool processAlive(long pid) {
  if (pid <= 0) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Returns seconds between the times `a` and `b` (a - b).
double secondsBetween(const timespec& a, const timespec& b) {
  return double(a.tv_sec - b.tv_sec) + double(a.tv_nsec - b.tv_nsec) / 1e9;
}

// Returns true when the status `a` and `b` show the same file, unchanged: same file, same
// modification time and size, so that a file made later under a freed inode number is not taken
// for it.
bool sameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// How a try at the lock came out.
enum class Try { Held, Busy, WithoutLockFile };

// The run's own file, made for one taking of the lock: its status when made (on the server's
// clock), and the monotonic time then.
struct OwnFile {
  struct stat status {};
  timespec madeAt{};
};

// Makes the run's own file `lock.aside` in its directory (whose status is `dir`), holding
// `text`. Returns false when none can be made: the name is another user's in a shared directory,
// or the system refuses (no descriptor left, a directory this user may not write).
bool makeOwnFile(const LockFile& lock, const struct stat& dir, const std::string& text,
                 OwnFile& own) {
  const char* name = lock.aside.c_str();
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  FileHandle file(sys::openat(lock.dirFd, name, flags, LockFileMode));
  struct stat st;
  // One left by a run of this process ID that was killed: this run's to remove.
  if (file.fd < 0 && errno == EEXIST &&
      sys::fstatat(lock.dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      trustedEntry(dir, st.st_uid) && sys::unlinkat(lock.dirFd, name, 0) == 0) {
    file.reset(sys::openat(lock.dirFd, name, flags, LockFileMode));
  }
  if (file.fd < 0) return false;
  if (writeFully(file.fd, text.data(), text.size(), 0) != 0 ||
      sys::fstat(file.fd, &own.status) != 0) {
    sys::unlinkat(lock.dirFd, name, 0);
    return false;
  }
  own.madeAt = monotonicNow();
  return true;
}

// Returns true when the run's own file has become the lock: the lock's name was linked to it,
// which a file server's lost answer may hide, so its links are counted too; or, on a file system
// without hard links, the lock file was made exclusively with the run's text.
bool linkedToLock(LockFile& lock, const OwnFile& own, const std::string& text, int& err) {
  const int dirFd = lock.dirFd;
  err = sys::linkat(dirFd, lock.aside.c_str(), dirFd, lock.name.c_str(), 0) == 0 ? 0 : errno;
  struct stat st;
  if (err == 0 || (sys::fstatat(dirFd, lock.aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   st.st_ino == own.status.st_ino && st.st_nlink == 2)) {
    lock.id = {own.status.st_dev, own.status.st_ino};
    lock.modified = own.status.st_mtim;
    return true;
  }
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return false;
  // No hard links here (some SMB and FUSE file systems): made exclusively instead.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  const FileHandle file(sys::openat(dirFd, lock.name.c_str(), flags, LockFileMode));
  err = file.fd >= 0 ? 0 : errno;
  if (err != 0 || writeFully(file.fd, text.data(), text.size(), 0) != 0 ||
      sys::fstat(file.fd, &st) != 0) {
    return false;
  }
  lock.id = {st.st_dev, st.st_ino};
  lock.modified = st.st_mtim;
  return true;
}

// Returns what the lock file of `lock`, whose status is `st`, says: "" when it cannot be read, or
// is no longer that file, or is no regular file.
std::string textOf(const LockFile& lock, const struct stat& st) {
  const FileHandle file(sys::openat(lock.dirFd, lock.name.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat opened;
  if (file.fd < 0 || sys::fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_ino != st.st_ino) {
    return "";
  }
  std::string found(HolderTextMax, '\0');
  std::size_t got = 0;
  readFully(file.fd, found.data(), found.size(), 0, &got);
  found.resize(got);
  return found;
}

// Looks at the lock file that kept the run's own file from becoming the lock, whose status is
// `st`: returns WithoutLockFile when it is another user's in a shared directory (`dir`), Held when
// it says it is this run's own (its link was made, the answer lost), Busy otherwise, having broken
// it when its holder is gone (lockFileStale, `staleSeconds`).
Try judgeHolder(LockFile& lock, const struct stat& dir, const struct stat& st, const OwnFile& own,
                const std::string& text, double staleSeconds) {
  if (!trustedEntry(dir, st.st_uid)) return Try::WithoutLockFile;
  const std::string found = textOf(lock, st);
  if (found == text) {
    lock.id = {st.st_dev, st.st_ino};
    lock.modified = st.st_mtim;
    return Try::Held;
  }
  LockHolder holder;
  const bool readable = parseHolder(found, holder);
  const LockHolder self = thisHolder();
  const bool here = readable && holder.host == self.host && holder.boot == self.boot;
  // The file server's clock now: the own file's time when made, and the time since.
  const double age =
      secondsBetween(own.status.st_mtim, st.st_mtim) + secondsBetween(monotonicNow(), own.madeAt);
  if (lockFileStale(readable, holder, self, here && processAlive(holder.pid), age, staleSeconds)) {
    breakIfUnchanged(lock.dirFd, lock.name, lock.aside + ".stale", st);
  }
  return Try::Busy;
}

// Tries once to make the run's own file the lock (linkedToLock), and judges the holder that
// keeps it from that (judgeHolder).
Try tryLock(LockFile& lock, const struct stat& dir, const OwnFile& own, const std::string& text,
            double staleSeconds) {
  int err = 0;
  if (linkedToLock(lock, own, text, err)) return Try::Held;
  // A name that cannot be made at all (a directory this user may not write, a full disk, a file
  // system that takes no such name) stops no call.
  if (err != EEXIST) return Try::WithoutLockFile;
  struct stat st;
  if (sys::fstatat(lock.dirFd, lock.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Try::Busy;
  return judgeHolder(lock, dir, st, own, text, staleSeconds);
}

}  // namespace

bool breakIfUnchanged(int dirFd, const std::string& from, const std::string& to,
                      const struct stat& judged) {
  if (sys::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) return false;
  struct stat st;
  if (sys::fstatat(dirFd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && sameVersion(st, judged)) {
    sys::unlinkat(dirFd, to.c_str(), 0);
    return true;
  }
  // Another's lock file, made since it was judged: back under its name.
  sys::renameat2(dirFd, to.c_str(), dirFd, from.c_str(), 0);
  return false;
}

std::string mountOptionsOf(const std::string& mountInfo, dev_t device) {
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  for (const std::string& line : wordsOf(mountInfo, '\n')) {
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER-OPTIONS
    const std::vector<std::string> fields = wordsOf(line, ' ');
    if (fields.size() < 6 || fields[2] != wanted) continue;
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    const std::string super = dash + 3 < fields.size() ? fields[dash + 3] : "";
    return fields[5] + "," + super;
  }
  return "";
}

bool fileSystemSharesLocks(long fsType, const std::string& mountOptions) {
  for (const long local : LocalFileSystems) {
    if (fsType == local) return true;
  }
  if (fsType != NfsFileSystem || mountOptions.empty()) return false;
  for (const std::string& option : wordsOf(mountOptions, ',')) {
    if (option == NoLock) return false;
    if (option.rfind(LocalLock, 0) == 0 && option.substr(std::strlen(LocalLock)) != LocalLockNone) {
      return false;
    }
  }
  return true;
}

bool sharesLocks(int fd) {
  struct statfs fs;
  if (sys::fstatfs(fd, &fs) != 0) return false;
  const long type = static_cast<long>(fs.f_type);
  // A local file system is told by its type alone: the mount's options are read only for NFS.
  if (fileSystemSharesLocks(type, "")) return true;
  if (type != NfsFileSystem) return false;
  struct stat st;
  if (sys::fstat(fd, &st) != 0) return false;
  constexpr std::size_t MountInfoMax = 4 << 20;
  return fileSystemSharesLocks(
      type, mountOptionsOf(readSmallFile(MountInfoFile, MountInfoMax), st.st_dev));
}

std::string holderText(const LockHolder& holder) {
  return holder.host + " " + holder.boot + " " + std::to_string(holder.pid) + "\n";
}

bool parseHolder(const std::string& text, LockHolder& holder) {
  if (text.empty() || text.back() != '\n') return false;
  const std::vector<std::string> fields = wordsOf(text.substr(0, text.size() - 1), ' ');
  if (fields.size() != 3 || fields[2].find_first_not_of("0123456789") != std::string::npos ||
      fields[2].size() > 9) {
    return false;
  }
  const long pid = std::strtol(fields[2].c_str(), nullptr, 10);
  if (pid <= 0) return false;
  holder = {fields[0], fields[1], pid};
  return true;
}

bool lockFileStale(bool readable, const LockHolder& holder, const LockHolder& self,
                   bool holderAlive, double ageSeconds, double staleSeconds) {
  const bool here = readable && holder.host == self.host && holder.boot == self.boot &&
                    holder.boot != UnknownBoot;
  if (here && !holderAlive) return true;
  return ageSeconds >= staleSeconds;
}

LockHolder thisHolder() {
  // The host and boot once; the process ID each time, as a child process has its own.
  static const LockHolder machine = [] {
    LockHolder made;
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
    made.host = namePart(host);
    std::string boot = readSmallFile(BootIdFile, 64);
    while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
    made.boot = boot.empty() || boot.find_first_of(" \t") != std::string::npos ? UnknownBoot : boot;
    return made;
  }();
  LockHolder self = machine;
  self.pid = static_cast<long>(getpid());
  return self;
}

LockFile::LockFile(LockFile&& other) noexcept
    : dirFd(other.dirFd),
      name(std::move(other.name)),
      id(other.id),
      modified(other.modified),
      held(other.held),
      aside(std::move(other.aside)) {
  other.held = false;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    dropLockFile(*this);
    dirFd = other.dirFd;
    name = std::move(other.name);
    id = other.id;
    modified = other.modified;
    held = other.held;
    aside = std::move(other.aside);
    other.held = false;
  }
  return *this;
}

LockFile::~LockFile() {
  dropLockFile(*this);
}

int takeLockFile(LockFile& lock, int dirFd, const struct stat& dir, const std::string& name,
                 double staleSeconds, const timespec& deadline) {
  dropLockFile(lock);
  lock.dirFd = dirFd;
  lock.name = name;
  const LockHolder self = thisHolder();
  lock.aside = name + "." + self.host + "." + std::to_string(self.pid);
  const std::string text = holderText(self);
  OwnFile own;
  if (!makeOwnFile(lock, dir, text, own)) return 0;
  const Retry retry{deadline, LockFileNapNanoseconds};
  Try got = Try::Busy;
  // One more try once the deadline has passed: a lock file left by a holder on another machine
  // just before this run began is stale by then.
  for (bool last = false; !last;) {
    got = tryLock(lock, dir, own, text, staleSeconds);
    if (got != Try::Busy) break;
    last = !again(retry);
  }
  sys::unlinkat(dirFd, lock.aside.c_str(), 0);
  lock.held = got == Try::Held;
  return got == Try::Busy ? EAGAIN : 0;
}

void dropLockFile(LockFile& lock) {
  if (!lock.held) return;
  lock.held = false;
  struct stat judged;
  if (sys::fstatat(lock.dirFd, lock.name.c_str(), &judged, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!sameFile({judged.st_dev, judged.st_ino}, lock.id) ||
      judged.st_mtim.tv_sec != lock.modified.tv_sec ||
      judged.st_mtim.tv_nsec != lock.modified.tv_nsec) {
    return;  // broken meanwhile, and another's now
  }
  breakIfUnchanged(lock.dirFd, lock.name, lock.aside, judged);
}

}  // namespace wktally
