// Where a bulletin goes: its directory and file name as they stand on the file system, links
// followed as far as they may be, and whether the file found may be replaced.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "files/files.h"
#include "run/command.h"
#include "run/failure.h"

namespace wktally {

// One bulletin file to be replaced, as found before the tally is locked.
struct Target {
  std::string dir;           // its directory: "" for the working directory, else ending in '/'
  std::string name;          // its file name in that directory
  FileHandle directory;      // `dir`, open for creating, renaming and syncing in it
  struct stat dirStatus {};  // `dir`'s: its owner and bits, its group, which directory it is
  bool exists = false;
  mode_t mode = 0666;     // permission bits the new file gets
  bool dropBits = false;  // the existing file has set-ID or sticky bits, which it loses
  FileId id;              // the file, when it exists
  // The existing file's owner and group, and whether a new file must be given them (it would
  // not get them by itself).
  uid_t owner = 0;
  gid_t group = 0;
  bool handOver = false;
  // The existing file has another name and sits in a shared directory, where another user may have
  // linked it: it is only ever replaced by a new file, never written into.
  bool linkedInShared = false;
  // The existing file, open for writing, when it is rewritten in place rather than replaced: it
  // has another name, extended attributes or ACLs, or an owner this user may not give a file.
  FileHandle inPlace;
  bool relooked = false;  // looked up once more, under the lock, since the name changed
};

// Both bulletins, found before the tally is locked; or why they cannot be written, which is
// reported once the call is counted.
struct BulletinPlan {
  Target ansi, plain;
  bool oneFile = false;  // both names lead to one file, which gets the ANSI bulletin alone
  std::optional<Failure> refusal;
};

// Finds `argument`.ANS and `argument`.ASC by one walk of their directories (walkDirectories), the
// files chosen ignoring case in one listing (chooseNames), links followed (walkFinal); checks each
// can be replaced: it is missing or a regular file this user may write. In a directory others may
// write no directory, link or file is used that trustedEntry refuses. Decides for each existing
// file whether a new file renamed over it keeps all the board relies on, and opens it for
// rewriting in place when not. Never throws: a failure is kept in the plan, for both bulletins.
BulletinPlan planBulletins(const Argument& argument);

// Called with the tally locked, before either bulletin is written: looks once more at each of
// `ansi` and `plain` whose name no longer leads to what the plan found (a name planted or swapped
// while the run waited for the lock) and goes on with what it finds there, under the same rule
// (relook); refuses a bulletin that is the tally file `tally`. Returns true when both names lead
// to one file. Throws at 0003:0001.
bool confirmTargets(Target& ansi, Target& plain, const FileId& tally);

// Looks `target`'s name up once more in its directory, links followed under the rule, and
// examines what it finds as planBulletins does. Throws at 0003:0001 where the plan would.
void relook(Target& target);

// Returns `target`'s file opened for rewriting in place, checked to be a regular file and, when
// it existed, the one found; a lease another program holds on it is waited out for up to 10
// seconds. A missing one is created with its mode, exclusively (by root in another user's
// directory, then given to that user and the directory's group, see handsCreatedOver): where a file
// took the name meanwhile, the target is looked up once more (relook, once), and that file is
// opened in place where the rule allows it. Throws at `step`.
FileHandle openInPlace(Target& target, Step step);

}  // namespace wktally
