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

// Returns true when an entry owned by `owner` may be used in the directory whose status is `dir`:
// in a shared directory (sticky and world-writable, like /tmp) only an entry of the running user
// (the effective user ID) or of the directory's owner may; elsewhere any entry may. This is the
// kernel's rule for protected links and files, applied whatever the system's settings.
bool trustedEntry(const struct stat& dir, uid_t owner);

// Reasons a failure gives for an entry trustedEntry refuses.
inline constexpr const char* UntrustedLink =
    "link of another user in a shared directory, not followed";
inline constexpr const char* UntrustedEntry = "owned by another user in a shared directory";

// Throws "Path/File access error" at `step` unless the entry `path`, whose own status (its lstat)
// is `entry`, may be used in the directory whose status is `dir` (trustedEntry).
void requireTrusted(const struct stat& dir, const struct stat& entry, Step step,
                    const std::string& path);

// The same for an entry of the directory `dir` ("" for the working directory), which is looked at
// only for an entry that is not the running user's.
void requireTrustedIn(const std::string& dir, const struct stat& entry, Step step,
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

// Returns `path` with each component as it stands on the file system: the component as given when
// it exists, otherwise the first entry of its directory (in byte order) equal to it ignoring ASCII
// case. A last component that matches nothing is kept as given, so that it can be created. Every
// component before the last is a directory on the way, used only when trusted (trustedEntry): an
// untrusted one is never a match ignoring case, and one given exactly is refused. Throws at `step`
// when a directory on the way does not exist (also when it differs in case from the one given in
// a directory that cannot be listed), cannot be searched, or is refused.
std::string matchPath(const std::string& path, Step step);

// Returns, for each of `names`, the first entry of `dir` ("" for the working directory, else ending
// in '/') in byte order that equals it ignoring ASCII case, or "" when none does. Lists `dir` once
// for all of them, or, in a directory large enough that this costs less (probeBeatsListing), looks
// up their spellings instead, to the same answer; a directory this user may not read (only search)
// matches nothing; with `trustedOnly`, an entry trustedEntry refuses is never one. Throws at
// `step` when `dir` cannot be listed for any other reason.
std::vector<std::string> findIgnoringCase(const std::string& dir,
                                          const std::vector<std::string>& names, Step step,
                                          bool trustedOnly = false);

// Writes all `size` bytes of `data` to `fd` (the file `path`) from file offset `offset`. Throws at
// `step` when the system refuses, and "Disk full" when it stores fewer bytes than asked.
void writeFully(int fd, const void* data, std::size_t size, off_t offset, Step step,
                const std::string& path);

}  // namespace wktally
