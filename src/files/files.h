// File work shared by the tally file and the bulletins: an owned descriptor, names matched without
// regard to letter case, as on the systems bulletin boards came from, and whole writes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "files/trust.h"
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

// Returns true when an entry owned by `owner` may be used in the directory whose status is `dir`
// by this run: the shared-directory rule (sharedRuleAllows) for the effective user ID.
bool trustedEntry(const struct stat& dir, uid_t owner);

// Returns true when a file this run creates in the directory whose status is `dir` is given to
// the directory's owner and group before anything is written into it: the run is root's and the
// directory another user's, whose board must be able to go on with the file.
bool handsCreatedOver(const struct stat& dir);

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
  // Closes the descriptor held, if any, and holds `openFd` instead (-1: none); errno is kept.
  void reset(int openFd = -1) noexcept;
};

// Returns, for each of `names`, the entry of the directory open as `dirFd` (whose status is `dir`,
// named `dirPath` in failures) that stands for it ignoring ASCII case, as chooseIgnoringCase
// chooses among the entries listed, trustedEntry telling which are allowed: "" when none is, or,
// unless `trustedOnly`, when none matches at all. Lists the directory once for all of them; a
// directory this user may not read (only search) matches nothing.
// Throws at `step` when it cannot be listed for any other reason.
std::vector<std::string> findIgnoringCase(int dirFd, const struct stat& dir,
                                          const std::vector<std::string>& names, Step step,
                                          const std::string& dirPath, bool trustedOnly);

// The offset of readFully and writeFully for a file read or written where its own offset stands:
// a pipe or a terminal, which have none.
inline constexpr off_t AtFileOffset = -1;

// Reads `size` bytes of `fd` into `data` from file offset `offset` (or AtFileOffset), retrying
// interrupted reads, until they are all read or the file ends. Returns 0, or the system's error
// number for the read that failed; `*got`, when given, is set to the bytes read either way.
int readFully(int fd, void* data, std::size_t size, off_t offset, std::size_t* got = nullptr);

// Writes all `size` bytes of `data` to `fd` from file offset `offset` (or AtFileOffset), retrying
// interrupted and partial writes. Returns 0, or the system's error number for the write that
// failed (ENOSPC for one that stored nothing); `*put`, when given, is set to the bytes written
// either way.
int writeFully(int fd, const void* data, std::size_t size, off_t offset,
               std::size_t* put = nullptr);

// Writes all `size` bytes of `data` to `fd` (the file `path`) from file offset `offset`. Throws at
// `step` for the error writeFully returns.
void writeFully(int fd, const void* data, std::size_t size, off_t offset, Step step,
                const std::string& path);

}  // namespace wktally
