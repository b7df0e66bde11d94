/*
 * Resolves a path against the disk one component at a time, left to right, and writes buffers out
 * whole. Each name is looked up under the part already resolved, so a directory's corrected
 * spelling is used for everything below it. A directory is listed only after the exact lookup
 * reports the name missing.
 */
#include "tally/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace wktally {

namespace {

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Returns the first entry of `dir` in byte order that equals `name` ignoring case, or "" when none
// does (or the directory cannot be listed).
std::string findIgnoringCase(const std::string& dir, const std::string& name) {
  std::unique_ptr<DIR, int (*)(DIR*)> stream(opendir(dir.c_str()), closedir);
  std::string best;
  if (!stream) return best;
  while (const dirent* entry = readdir(stream.get())) {
    const std::string candidate = entry->d_name;
    if (equalIgnoringCase(candidate, name) && (best.empty() || candidate < best)) best = candidate;
  }
  return best;
}

}  // namespace

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string matchPath(const std::string& path, Step step) {
  std::string result;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = path.find('/', pos);
    const bool last = slash == std::string::npos;
    std::string name = path.substr(pos, last ? std::string::npos : slash - pos);
    // An absolute path begins with an empty component, which skips the lookup and leaves "/" as
    // the result so far.
    if (!name.empty() && name != "." && name != "..") {
      struct stat st;
      // lstat does not follow links, so a link counts as present even when its target is missing.
      if (lstat((result + name).c_str(), &st) != 0) {
        if (errno != ENOENT) failErrno(errno, step);
        std::string found = findIgnoringCase(result.empty() ? "." : result, name);
        if (!found.empty()) {
          name = std::move(found);
        } else if (!last) {
          failErrno(ENOENT, step);
        }
      }
    }
    result += name;
    if (last) return result;
    result += '/';
    pos = slash + 1;
  }
}

void writeFully(int fd, const void* data, std::size_t size, off_t offset, Step step) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // A short write is resumed: done moves the buffer and the file offset forward together.
    const ssize_t put = pwrite(fd, bytes + done, size - done, offset + off_t(done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) failErrno(errno, step);
    // Without this, a write that stores nothing would repeat forever.
    if (put == 0) fail(DiskFull, step);
    done += std::size_t(put);
  }
}

}  // namespace wktally
