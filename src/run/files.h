// File work shared by the tally file and the bulletins: an owned descriptor, names matched without
// regard to letter case, as on the systems bulletin boards came from, and whole writes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "run/failure.h"

namespace wktally {

// Which file a name led to: the device and inode, to tell one file from another under any name.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
};

// Returns true when `a` and `b` are the same file.
inline bool sameFile(const FileId& a, const FileId& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Returns true when the directory whose status is `dir` is shared: world-writable, sticky like /tmp
// or not, so that any user may put entries in it.
bool sharedDirectory(const struct stat& dir);

// Returns true when an entry owned by `owner` may be used in the directory whose status is `dir`:
// in a shared directory (world-writable, sticky like /tmp or not, so anyone may plant there) only
// an entry of the running user (the effective user ID) or of the directory's owner may; elsewhere
// any entry may. This is the kernel's rule for protected links and files, applied whatever the
// system's settings, and to directories that are not sticky too.
bool trustedEntry(const struct stat& dir, uid_t owner);

// Returns true when a file this run creates in the directory whose status is `dir` is given to
// the directory's owner and group before anything is written into it: the run is root's and the
// directory another user's, whose board must be able to go on with the file.
bool handsCreatedOver(const struct stat& dir);

// Reasons a failure gives for an entry trustedEntry refuses.
inline constexpr const char* UntrustedLink =
    "link of another user in a shared directory, not followed";
inline constexpr const char* UntrustedEntry = "owned by another user in a shared directory";

// Throws "Path/File access error" at `step` unless the entry `path`, whose own status (its lstat)
// is `entry`, may be used in the directory whose status is `dir` (trustedEntry).
void requireTrusted(const struct stat& dir, const struct stat& entry, Step step,
                    const std::string& path);

// An open file descriptor, closed when its owner goes.
struct FileHandle {
  int fd = -1;

  FileHandle() = default;
  explicit FileHandle(int openFd) : fd(openFd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : fd(other.fd) { other.fd = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();
};

// Returns, for each of `names`, the entry of the directory open as `dirFd` (whose status is `dir`,
// named `dirPath` in failures) that equals it ignoring ASCII case: the first in byte order among
// the entries trustedEntry allows, else, unless `trustedOnly`, the first among those it refuses
// (which the caller then refuses), else "". Lists the directory once for all of them; a directory
// this user may not read (only search) matches nothing. Throws at `step` when it cannot be listed
// for any other reason.
std::vector<std::string> findIgnoringCase(int dirFd, const struct stat& dir,
                                          const std::vector<std::string>& names, Step step,
                                          const std::string& dirPath, bool trustedOnly);

// Writes all `size` bytes of `data` to `fd` (the file `path`) from file offset `offset`. Throws at
// `step` when the system refuses, and "Disk full" when it stores fewer bytes than asked.
void writeFully(int fd, const void* data, std::size_t size, off_t offset, Step step,
                const std::string& path);

}  // namespace wktally
