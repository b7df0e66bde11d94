#include "run/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "run/spelling.h"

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
  // A large directory: each name's spellings are looked up, to the listing's answer (a trusted
  // entry first, else one refused unless `trustedOnly`), unless only a listing can tell.
  if (probeBeatsListing(names, dir.st_size)) {
    std::vector<std::string> probed;
    for (const std::string& name : names) {
      std::optional<std::string> found = probeSpellings(dirFd, dir, name, trustedOnly);
      if (!found) break;
      probed.push_back(std::move(*found));
    }
    if (probed.size() == names.size()) return probed;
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
    reset(other.fd);
    other.fd = -1;
  }
  return *this;
}

FileHandle::~FileHandle() {
  reset();
}

void FileHandle::reset(int openFd) noexcept {
  const int savedErrno = errno;  // so that errno still says why the open now held failed
  if (fd >= 0 && fd != openFd) close(fd);
  fd = openFd;
  errno = savedErrno;
}

int readFully(int fd, void* data, std::size_t size, off_t offset, std::size_t* got) {
  char* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  int err = 0;
  while (done < size) {
    const ssize_t n = offset == AtFileOffset
                          ? read(fd, bytes + done, size - done)
                          : pread(fd, bytes + done, size - done, offset + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;  // an error, or the end of the file
    done += std::size_t(n);
  }
  if (got != nullptr) *got = done;
  return err;
}

int writeFully(int fd, const void* data, std::size_t size, off_t offset, std::size_t* put) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  int err = 0;
  while (done < size) {
    const ssize_t n = offset == AtFileOffset
                          ? write(fd, bytes + done, size - done)
                          : pwrite(fd, bytes + done, size - done, offset + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    done += std::size_t(n);
  }
  if (put != nullptr) *put = done;
  return err;
}

void writeFully(int fd, const void* data, std::size_t size, off_t offset, Step step,
                const std::string& path) {
  const int err = writeFully(fd, data, size, offset);
  if (err != 0) failErrno(err, step, path);
}

}  // namespace wktally
