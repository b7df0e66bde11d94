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

bool trustedEntry(const struct stat& dir, uid_t owner) {
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return !shared || owner == runningUser() || owner == dir.st_uid;
}

void requireTrusted(const struct stat& dir, const struct stat& entry, Step step,
                    const std::string& path) {
  if (!trustedEntry(dir, entry.st_uid)) {
    fail(AccessError, step, path, S_ISLNK(entry.st_mode) ? UntrustedLink : UntrustedEntry);
  }
}

void requireTrustedIn(const std::string& dir, const struct stat& entry, Step step,
                      const std::string& path) {
  if (entry.st_uid == runningUser()) return;
  const char* dirName = dir.empty() ? "." : dir.c_str();
  struct stat st;
  if (stat(dirName, &st) != 0) failErrno(errno, step, dirName);
  requireTrusted(st, entry, step, path);
}

std::vector<std::string> findIgnoringCase(const std::string& dir,
                                          const std::vector<std::string>& names, Step step,
                                          bool trustedOnly) {
  std::unique_ptr<DIR, int (*)(DIR*)> stream(opendir(dir.empty() ? "." : dir.c_str()), closedir);
  std::vector<std::string> best(names.size());
  // A directory that may be searched but not listed holds no name that differs in case from the
  // ones asked for, as far as anyone can tell: each is then used as given.
  if (!stream && errno == EACCES) return best;
  if (!stream) failErrno(errno, step, dir.empty() ? "." : dir);
  struct stat dirStat;
  if (fstat(dirfd(stream.get()), &dirStat) != 0) failErrno(errno, step, dir.empty() ? "." : dir);
  // A large directory: each name's spellings are looked up, unless only a listing can tell.
  if (probeBeatsListing(names, dirStat.st_size)) {
    std::vector<std::string> probed;
    for (const std::string& name : names) {
      std::optional<std::string> found =
          probeSpellings(dirfd(stream.get()), dirStat, name, trustedOnly);
      if (!found) break;
      probed.push_back(std::move(*found));
    }
    if (probed.size() == names.size()) return probed;
  }
  while (const dirent* entry = readdir(stream.get())) {
    const std::string candidate = entry->d_name;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (equalIgnoringCase(candidate, names[i]) && (best[i].empty() || candidate < best[i]) &&
          (!trustedOnly || trustedName(dirfd(stream.get()), dirStat, candidate))) {
        best[i] = candidate;
      }
    }
  }
  return best;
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

std::string matchPath(const std::string& path, Step step) {
  std::string result;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = path.find('/', pos);
    const bool last = slash == std::string::npos;
    std::string name = path.substr(pos, last ? std::string::npos : slash - pos);
    const bool entry = !name.empty() && name != "." && name != "..";
    struct stat st;
    if (entry && lstat((result + name).c_str(), &st) != 0) {
      if (errno != ENOENT) failErrno(errno, step, result + name);
      // A directory on the way that matches nothing, or only entries not trusted, is missing.
      const std::string found = findIgnoringCase(result, {name}, step, !last)[0];
      if (found.empty() && !last) failErrno(ENOENT, step, result + name);
      if (!found.empty()) name = found;
    } else if (entry && !last) {
      requireTrustedIn(result, st, step, result + name);
    }
    result += name;
    if (last) return result;
    result += '/';
    pos = slash + 1;
  }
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
