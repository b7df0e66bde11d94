#include "run/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace wktally {

namespace {

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Returns true when `a` and `b` are equal but for the case of ASCII letters.
bool equalIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Returns true when the entry `name` of the directory open as `dirFd`, whose status is `dir`, may
// be used (trustedEntry); an entry gone meanwhile may not.
bool trustedName(int dirFd, const struct stat& dir, const std::string& name) {
  struct stat st;
  return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         trustedEntry(dir, st.st_uid);
}

// Returns the effective user ID, asked of the system once: the program never changes its IDs.
uid_t runningUser() {
  static const uid_t user = geteuid();
  return user;
}

}  // namespace

bool sharedDirectory(const struct stat& dir) {
  return (dir.st_mode & S_IWOTH) != 0;
}

bool trustedEntry(const struct stat& dir, uid_t owner) {
  return !sharedDirectory(dir) || owner == runningUser() || owner == dir.st_uid;
}

bool handsCreatedOver(const struct stat& dir) {
  return runningUser() == 0 && dir.st_uid != 0;
}

void requireTrusted(const struct stat& dir, const struct stat& entry, Step step,
                    const std::string& path) {
  if (!trustedEntry(dir, entry.st_uid)) {
    fail(AccessError, step, path, S_ISLNK(entry.st_mode) ? UntrustedLink : UntrustedEntry);
  }
}

std::vector<std::string> findIgnoringCase(int dirFd, const struct stat& dir,
                                          const std::vector<std::string>& names, Step step,
                                          const std::string& dirPath, bool trustedOnly) {
  std::vector<std::string> trusted(names.size()), refused(names.size());
  const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that may be searched but not listed holds no name that differs in case from the
  // ones asked for, as far as anyone can tell: each is then used as given.
  if (listFd < 0 && errno == EACCES) return trusted;
  const char* shown = dirPath.empty() ? "." : dirPath.c_str();
  if (listFd < 0) failErrno(errno, step, shown);
  std::unique_ptr<DIR, int (*)(DIR*)> stream(fdopendir(listFd), closedir);
  if (!stream) {
    const int err = errno;
    close(listFd);
    failErrno(err, step, shown);
  }
  while (const dirent* entry = readdir(stream.get())) {
    const std::string candidate = entry->d_name;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!equalIgnoringCase(candidate, names[i])) continue;
      std::string& best =
          trustedName(dirfd(stream.get()), dir, candidate) ? trusted[i] : refused[i];
      if (best.empty() || candidate < best) best = candidate;
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (trusted[i].empty() && !trustedOnly) trusted[i] = refused[i];
  }
  return trusted;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close(fd);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd >= 0) close(fd);
}

void writeFully(int fd, const void* data, std::size_t size, off_t offset, Step step,
                const std::string& path) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = pwrite(fd, bytes + done, size - done, offset + off_t(done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) failErrno(errno, step, path);
    if (put == 0) fail(DiskFull, step, path, std::strerror(ENOSPC));
    done += std::size_t(put);
  }
}

}  // namespace wktally
