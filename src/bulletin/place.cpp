#include "bulletin/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "run/failure.h"

namespace wktally {

namespace {

// Prefix of the new file a bulletin is written to, beside it, before it is renamed over it. Only a
// run holding the tally's lock touches such a name, so one left by a killed run is simply replaced.
constexpr const char* NewFilePrefix = ".wktally.";

// Waits until `fd` is on the disk. A file system that cannot sync says EINVAL; a directory opened
// only for creating and renaming in it (see target.cpp) cannot be synced and says EBADF.
void syncFile(int fd, const std::string& path) {
  if (fd >= 0 && fsync(fd) != 0 && errno != EINVAL && errno != EBADF) {
    failErrno(errno, Step::SyncBulletin, path);
  }
}

}  // namespace

NewFile::~NewFile() {
  if (!name.empty()) unlinkat(dirFd, name.c_str(), 0);
}

void writeNewFile(NewFile& created, const Target& target, const std::string& text) {
  const int dirFd = target.directory.fd;
  const std::string name = NewFilePrefix + target.name;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = openat(dirFd, name.c_str(), flags, target.mode);
  if (fd < 0 && errno == EEXIST && unlinkat(dirFd, name.c_str(), 0) == 0) {
    fd = openat(dirFd, name.c_str(), flags, target.mode);
  }
  if (fd < 0) failErrno(errno, Step::CreateBulletin, target.dir + name);
  created.dirFd = dirFd;
  created.name = name;
  created.file = FileHandle(fd);
  // The umask may have taken bits the old bulletin had; a new bulletin gets what the umask leaves.
  if (target.exists && fchmod(fd, target.mode) != 0) {
    failErrno(errno, Step::CreateBulletin, target.dir + name);
  }
  writeFully(fd, text.data(), text.size(), 0, Step::WriteBulletin, target.dir + name);
}

void putInPlace(NewFile& created, const Target& target, PlacedBulletin& placed) {
  if (target.exists) {
    placed.old =
        FileHandle(openat(created.dirFd, target.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  if (renameat(created.dirFd, created.name.c_str(), created.dirFd, target.name.c_str()) != 0) {
    failErrno(errno, Step::ReplaceBulletin, target.dir + target.name);
  }
  created.name.clear();
  placed.file = std::move(created.file);
  placed.path = target.dir + target.name;
}

void syncBulletin(const PlacedBulletin& placed) {
  syncFile(placed.file.fd, placed.path);
}

void syncDirectory(const Target& target) {
  syncFile(target.directory.fd, target.dir.empty() ? "." : target.dir);
}

}  // namespace wktally
