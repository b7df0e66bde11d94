// A bulletin's new file, the file its text is written into beside it before it is put in place:
// made unnamed (O_TMPFILE) in the bulletin's directory before the tally is locked, with the
// owner, group and bits the bulletin must have, and given a name only under the lock, through
// /proc/self/fd. Where the system gives no unnamed file, or no /proc to name one through (a jail),
// it is made under the lock under a name of the board's. The board's names are its own: only its
// runs, one at a time, use them, so one left by a killed run is simply removed by the next.
// Unnamed is the one way where the system allows it, by measurement: of 300 runs killed at random
// instants, 4 left a new file (named ones: 47 to 52), and the tally's lock was held 2.0 ms against
// 2.4 ms (median of 150 runs, under strace), as nothing is created under it.
#pragma once

#include <sys/types.h>

#include <string>

#include "bulletin/target.h"
#include "files/files.h"

namespace wktally {

struct NewFile {
  FileHandle file;
  bool unnamed = false;  // made before the lock, still without a name
  std::string name;      // its name beside the bulletin, once it has one
  // An unnamed file: made for a bulletin that existed, in which directory, and the owner, group
  // and permission bits it was given there.
  bool forExisting = false;
  FileId dir;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
};

// What a try at one of the board's names for a new file came to.
enum class Claim { Made, Taken, TooLong };

// Returns the name of the board's new file for the bulletin `name`, the `number`th, the board being
// the one whose tally is `board` (the tally's device and inode make the name its own).
std::string newFileName(const FileId& board, const std::string& name, int number);

// Throws the failure to make a new file for `target` for the system error `err` at 0003:0003:
// named by the bulletin, the reason saying in which directory.
[[noreturn]] void failCreate(int err, const Target& target);

// Called before the lock: makes `created` unnamed in `target`'s directory with the target's bits
// and the owner and group it must have. Returns false when the owner cannot be handed on, so that
// the target is rewritten in place instead; true otherwise, also when no unnamed file could be had
// (`created` then has none, and the new file is made under the lock). Throws at 0003:0003.
bool makeUnnamed(NewFile& created, const Target& target);

// Returns true when the unnamed file `created` still suits `target`, which may have been looked at
// once more under the lock: made in its directory, for a missing bulletin when it is missing, and
// given the owner, group and bits it asks for (anew, where they differ). Throws at 0003:0003.
bool suits(NewFile& created, const Target& target);

// Under the lock: makes `created` a new file beside `target` under the first of the board's names
// that can be had, given to whom it must go and the target's bits. Returns Made, or how the last
// try came out (Taken, TooLong), or Taken with no file when the owner cannot be handed on: the
// target is then rewritten in place. Throws at 0003:0003.
Claim makeNamed(NewFile& created, const Target& target, const FileId& board);

// Gives the unnamed file `created` the first of the board's names beside `target` that can be had.
// Returns Made, or how the last try came out. Throws at 0003:0003.
Claim nameUnnamed(NewFile& created, const Target& target, const FileId& board);

// Throws at 0003:0003 for `target`, which has another name in a shared directory and so may not be
// rewritten in place, when no name was had for its new file (`claim`, not Made).
void requireNewName(Claim claim, const Target& target);

// Links the file `created` (unnamed: through /proc; named: by its name) under `name` in the
// directory `dirFd`, which must be free. Returns 0 or the system's error (EEXIST: taken).
int linkUnder(const NewFile& created, int dirFd, const std::string& name);

// Returns true when the entry `name` of `dir` is the file open as `fd`.
bool holds(int dir, const std::string& name, int fd);

// Removes the entry `name` of `dir`, trying once more when the first try fails other than for
// the entry being gone. Returns 0 or the system's error of the second try.
int removeEntry(int dir, const std::string& name);

// Gives up `created`: its name removed (removeEntry) when it has one, the file closed. Returns 0
// or the system's error for the name that could not be removed.
int discard(NewFile& created, int dirFd);

}  // namespace wktally
