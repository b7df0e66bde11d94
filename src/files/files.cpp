// The file work the tally and the bulletins share: the owned descriptor, a directory listed once
// for names ignoring case, the shared-directory rule applied to entries, whole reads and writes.
#include "files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "files/case_blind.h"
#include "files/system.h"

namespace wktally {

namespace {

// A directory's listing, closed when its owner goes.
using Listing = std::unique_ptr<DIR, int (*)(DIR*)>;

// Returns the effective user ID, asked of the system once: the program never changes its IDs.
uid_t runningUser() {
  static const uid_t user = geteuid();
  return user;
}

// Returns the entry `name` of the directory open as `dirFd`, whose status is `dir`, as seen: with
// whether this run may use it (trustedEntry); an entry gone meanwhile may not.
SeenEntry seenEntry(int dirFd, const struct stat& dir, const std::string& name) {
  struct stat st;
  const bool there = fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  return {name, there && sharedRuleAllows(dir, st, runningUser())};
}

// Returns a listing of the directory open as `dirFd` (named `dirPath` in failures), or an empty
// one when this user may search it but not read it. Throws at `step` for any other refusal.
Listing openListing(int dirFd, Step step, const std::string& dirPath) {
  const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0 && errno == EACCES) return Listing(nullptr, closedir);
  const char* shown = dirPath.empty() ? "." : dirPath.c_str();
  if (listFd < 0) failErrno(errno, step, shown);
  Listing listing(fdopendir(listFd), closedir);
  if (!listing) {
    const int err = errno;
    close(listFd);
    failErrno(err, step, shown);
  }
  return listing;
}

// Returns, for each of `names`, the entries `listing` shows that equal it ignoring ASCII case, as
// seen in the directory whose status is `dir`.
std::vector<std::vector<SeenEntry>> matchesIn(DIR* listing, const struct stat& dir,
                                              const std::vector<std::string>& names) {
  std::vector<std::vector<SeenEntry>> seen(names.size());
  while (const dirent* entry = readdir(listing)) {
    const std::string candidate = entry->d_name;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (equalIgnoringCase(candidate, names[i])) {
        seen[i].push_back(seenEntry(dirfd(listing), dir, candidate));
      }
    }
  }
  return seen;
}

}  // namespace

bool trustedEntry(const struct stat& dir, uid_t owner) {
  struct stat entry {};
  entry.st_uid = owner;
  return sharedRuleAllows(dir, entry, runningUser());
}

bool handsCreatedOver(const struct stat& dir) {
  return runningUser() == 0 && dir.st_uid != 0;
}

void requireTrusted(const struct stat& dir, const struct stat& entry, Step step,
                    const std::string& path) {
  if (!sharedRuleAllows(dir, entry, runningUser())) {
    fail(AccessError, step, path, untrustedReason(entry));
  }
}

std::vector<std::string> findIgnoringCase(int dirFd, const struct stat& dir,
                                          const std::vector<std::string>& names, Step step,
                                          const std::string& dirPath, bool trustedOnly) {
  std::vector<std::string> chosen(names.size());
  // A directory that may be searched but not listed holds no name that differs in case from the
  // ones asked for, as far as anyone can tell: each is then used as given.
  const Listing listing = openListing(dirFd, step, dirPath);
  if (!listing) return chosen;
  const std::vector<std::vector<SeenEntry>> seen = matchesIn(listing.get(), dir, names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    chosen[i] = chooseIgnoringCase(seen[i], names[i], trustedOnly);
  }
  return chosen;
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
                          : sys::pread(fd, bytes + done, size - done, offset + off_t(done));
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
                          : sys::pwrite(fd, bytes + done, size - done, offset + off_t(done));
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
