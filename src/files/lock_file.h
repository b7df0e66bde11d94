// Lock files, for where the file system does not carry a file's locks between the machines that
// mount it (FUSE views, NFS without locks, SMB, 9p): a file whose name says "held", made
// atomically beside the file it guards, saying who holds it, and broken when its holder is gone.
// On a file system that shares locks none is made.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>

#include "files/files.h"

namespace wktally {

// Returns true when a file system of type `fsType` (statfs's f_type) carries locks between all
// the machines that use it, where `mountOptions` are the mount's options as /proc/self/mountinfo
// gives them (both of its option fields, joined by a comma; "" where they are not known): a local
// file system, or NFS with working locks (neither "nolock" nor a "local_lock=" other than
// "none"). Any other, and NFS whose options are not known, does not.
bool fileSystemSharesLocks(long fsType, const std::string& mountOptions);

// Returns the options of the mount of the device `device` in `mountInfo`, the text of
// /proc/self/mountinfo: the mount's own and its file system's, joined by a comma; "" when it is not
// there.
std::string mountOptionsOf(const std::string& mountInfo, dev_t device);

// Returns true when the file open as `fd` is on a file system that carries its locks between
// machines (fileSystemSharesLocks); false also when that cannot be told.
bool sharesLocks(int fd);

// Who holds a lock file, as it says: the host's name, its boot ID and the holder's process ID.
struct LockHolder {
  std::string host;
  std::string boot;
  long pid = 0;
};

// Returns the lock file's text for `holder`: "HOST BOOT PID" and a line end.
std::string holderText(const LockHolder& holder);

// Reads `text` as holderText writes it into `holder`. Returns false, leaving `holder` as it was,
// when it is not such a text (empty, cut short, or anything else).
bool parseHolder(const std::string& text, LockHolder& holder);

// Returns true when the lock file of `holder` (read as parseHolder reads it: `readable`), of age
// `ageSeconds` on its file server's clock, was left by a holder that is gone: one of this host and
// boot (`self`) whose process is not alive (`holderAlive`), or any that is older than
// `staleSeconds`.
bool lockFileStale(bool readable, const LockHolder& holder, const LockHolder& self,
                   bool holderAlive, double ageSeconds, double staleSeconds);

// Renames the lock file `from` in `dirFd` aside to `to` and removes it there when it is the file
// whose status was `judged`, unchanged (same file, modification time and size, so that a file
// made since under a freed inode number is not taken for it); puts it back under `from` when it
// is not. Returns true when it was removed. Two runs that judged one stale lock file so never
// remove the lock file one of them made after breaking it.
bool breakIfUnchanged(int dirFd, const std::string& from, const std::string& to,
                      const struct stat& judged);

// A lock file held, or not; let go of (dropLockFile) when it goes.
struct LockFile {
  int dirFd = -1;       // the directory it is in (not owned)
  std::string name;     // its name there
  FileId id;            // the file made, to tell it from one put in its place
  timespec modified{};  // and its modification time, to tell it from a file made since under its
                        // inode number
  bool held = false;    // made by this run and not yet let go
  std::string aside;    // the name this run's own files beside it take

  LockFile() = default;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  ~LockFile();
};

// Takes the lock file `name` in the directory `dirFd` (whose status is `dir`), by the recipe of
// the mail programs' dot-locks, which holds on a file server too: this run's own file, made
// exclusively and saying who holds it (holderText), is linked to `name`, and it holds the lock
// when the link was made (the link's answer, or the file's second link where an answer was lost).
// A lock file whose holder is gone (lockFileStale, older than `staleSeconds` on the server's
// clock) is broken: renamed aside and removed when it is still the file judged, put back when
// not, so that two runs breaking it at once never both take the lock. Waits for the lock until
// `deadline` on the monotonic clock. Returns 0 with `lock.held` once it is held; 0 without it,
// when the run is to go on without a lock file: in a shared directory a lock file (or a name of
// the run's own) another user planted is never obeyed, and a lock file that cannot be made at all
// (no descriptor, a directory this user may not write) stops no call; EAGAIN when the deadline
// passed with the lock another's.
int takeLockFile(LockFile& lock, int dirFd, const struct stat& dir, const std::string& name,
                 double staleSeconds, const timespec& deadline);

// Lets go of `lock` when it is held: renamed aside and removed, or put back when what the name
// holds is no longer this run's own (broken meanwhile, and taken by another).
void dropLockFile(LockFile& lock);

// Returns this host's name and boot ID, and this run's process ID, as a lock file says them.
LockHolder thisHolder();

}  // namespace wktally
