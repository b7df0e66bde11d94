// The walk: a path followed one entry at a time through descriptors, each step under the
// shared-directory rule, links followed within their limits.
#include "files/walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace wktally {

namespace {

// Links followed at most on the way from a name to its file, as the kernel allows.
constexpr int MaxLinks = 40;

// Flags of every open on the way: the entry itself, never what a link names, with no access to
// its content (so a FIFO or device is never opened for real, nor a lease broken).
constexpr int PlaceFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// A component still to be walked; `typed` when it comes from the path as given (matched ignoring
// case when missing), not from a link's target (matched exactly, as the system reads links).
struct Part {
  std::string name;
  bool typed;
};

// Pushes the components of `path` on `todo`, the last one first, so that the first is on top.
void pushParts(std::vector<Part>& todo, const std::string& path, bool typed) {
  std::vector<Part> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    // Doubled slashes and a trailing one add nothing.
    if (end > pos) parts.push_back({path.substr(pos, end - pos), typed});
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

// Returns the status of the entry open as `fd` (named `shown` in failures).
struct stat statusOf(int fd, Step step, const std::string& shown) {
  struct stat st;
  if (fstat(fd, &st) != 0) failErrno(errno, step, shown);
  return st;
}

// Moves `at` to the directory open as `dir`, whose status is `st`, shown as `shown`.
void enter(Walked& at, FileHandle dir, const struct stat& st, const std::string& shown) {
  at.dir = std::move(dir);
  at.dirStatus = st;
  at.dirPath = shown;
}

// Moves `at` to the root directory, for an absolute path.
void enterRoot(Walked& at, Step step) {
  FileHandle root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) failErrno(errno, step, "/");
  const struct stat st = statusOf(root.fd, step, "/");
  enter(at, std::move(root), st, "/");
}

// Returns what the link open as `fd` (the entry `shown`) holds, counting it against MaxLinks.
std::string readLink(int fd, int& links, Step step, const std::string& shown) {
  if (++links > MaxLinks) failErrno(ELOOP, step, shown);
  std::string to(PATH_MAX, '\0');
  const ssize_t size = readlinkat(fd, "", to.data(), to.size());
  if (size < 0) failErrno(errno, step, shown);
  to.resize(std::size_t(size));
  // An empty link leads nowhere.
  if (to.empty()) failErrno(ENOENT, step, shown);
  return to;
}

// Opens the entry `name` of `at.dir` as a place and checks the rule allows it there; returns it
// with its status in `st`, or an empty handle (errno ENOENT) when it is missing and `missingOk`.
// A `typed` component that is missing is looked for ignoring case, among allowed directories.
FileHandle openEntry(Walked& at, std::string& name, bool typed, bool missingOk, struct stat& st,
                     Step step) {
  FileHandle entry(openat(at.dir.fd, name.c_str(), PlaceFlags));
  int err = errno;
  if (entry.fd < 0 && err == ENOENT && typed) {
    const std::string found =
        findIgnoringCase(at.dir.fd, at.dirStatus, {name}, step, at.dirPath, true)[0];
    if (!found.empty()) {
      name = found;
      entry.reset(openat(at.dir.fd, name.c_str(), PlaceFlags));
      err = errno;
    }
  }
  if (entry.fd < 0) {
    if (err == ENOENT && missingOk) return entry;
    failErrno(err, step, at.dirPath + name);
  }
  st = statusOf(entry.fd, step, at.dirPath + name);
  requireTrusted(at.dirStatus, st, step, at.dirPath + name);
  return entry;
}

// Walks the directories on `todo` from `at`, following links the rule allows.
void walkParts(Walked& at, std::vector<Part>& todo, int& links, Step step) {
  while (!todo.empty()) {
    Part part = todo.back();
    todo.pop_back();
    if (part.name == ".") {
      at.dirPath += "./";
      continue;
    }
    if (part.name == "..") {
      // The directory above is where the system's own walk would go; it is no entry planted here.
      FileHandle up(openat(at.dir.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (up.fd < 0) failErrno(errno, step, at.dirPath + "..");
      const struct stat st = statusOf(up.fd, step, at.dirPath + "..");
      enter(at, std::move(up), st, at.dirPath + "../");
      continue;
    }
    struct stat st;
    FileHandle entry = openEntry(at, part.name, part.typed, false, st, step);
    const std::string shown = at.dirPath + part.name;
    if (S_ISLNK(st.st_mode)) {
      const std::string to = readLink(entry.fd, links, step, shown);
      pushParts(todo, to, false);
      if (to[0] == '/') enterRoot(at, step);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) failErrno(ENOTDIR, step, shown);
    enter(at, std::move(entry), st, shown + "/");
  }
}

// Returns a Walked at the working directory, or at `/` for an absolute `path`.
Walked startAt(const std::string& path, Step step) {
  Walked at;
  if (!path.empty() && path[0] == '/') {
    enterRoot(at, step);
    return at;
  }
  FileHandle here(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (here.fd < 0) failErrno(errno, step, ".");
  const struct stat st = statusOf(here.fd, step, ".");
  enter(at, std::move(here), st, "");
  return at;
}

}  // namespace

Walked walkDirectories(const std::string& path, Step step) {
  Walked at = startAt(path, step);
  const std::size_t split = path.rfind('/') + 1;  // 0 when there is no directory
  std::vector<Part> todo;
  pushParts(todo, path.substr(0, split), true);
  int links = 0;
  walkParts(at, todo, links, step);
  at.name = path.substr(split);
  return at;
}

void walkFinal(Walked& at, Step step, int links) {
  for (;;) {
    if (at.name.empty() || at.name == "." || at.name == "..") {
      fail(AccessError, step, shownPath(at), "a directory, not a file");
    }
    struct stat st;
    FileHandle entry = openEntry(at, at.name, false, true, st, step);
    if (entry.fd < 0) {
      at.exists = false;
      at.file = FileHandle();
      return;
    }
    if (!S_ISLNK(st.st_mode)) {
      at.exists = true;
      at.status = st;
      at.file = std::move(entry);
      return;
    }
    const std::string to = readLink(entry.fd, links, step, shownPath(at));
    // The link's directories are walked from its own directory (or from `/`); its last component
    // is the name looked at next.
    if (to[0] == '/') enterRoot(at, step);
    const std::size_t split = to.rfind('/') + 1;
    std::vector<Part> todo;
    pushParts(todo, to.substr(0, split), false);
    walkParts(at, todo, links, step);
    at.name = to.substr(split);
  }
}

std::vector<std::string> chooseNames(int dirFd, const struct stat& dir,
                                     const std::vector<std::string>& names, Step step,
                                     const std::string& dirPath) {
  std::vector<std::string> chosen = names;
  // The names not there as given, or there but refused: only for them is the directory listed.
  std::vector<std::size_t> unsure;
  std::vector<std::string> asked;
  for (std::size_t i = 0; i < names.size(); ++i) {
    struct stat st;
    if (names[i].empty() || (fstatat(dirFd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             trustedEntry(dir, st.st_uid))) {
      continue;
    }
    unsure.push_back(i);
    asked.push_back(names[i]);
  }
  if (unsure.empty()) return chosen;
  const std::vector<std::string> found = findIgnoringCase(dirFd, dir, asked, step, dirPath, false);
  for (std::size_t k = 0; k < unsure.size(); ++k) {
    if (!found[k].empty()) chosen[unsure[k]] = found[k];
  }
  return chosen;
}

Walked walkPath(const std::string& path, Step step) {
  Walked at = walkDirectories(path, step);
  at.name = chooseNames(at.dir.fd, at.dirStatus, {at.name}, step, at.dirPath)[0];
  walkFinal(at, step);
  return at;
}

FileHandle sameDirectory(const Walked& at, Step step) {
  FileHandle copy(fcntl(at.dir.fd, F_DUPFD_CLOEXEC, 0));
  if (copy.fd < 0) failErrno(errno, step, at.dirPath.empty() ? "." : at.dirPath);
  return copy;
}

std::string shownPath(const Walked& at) {
  return at.dirPath + at.name;
}

}  // namespace wktally
