// Putting a bulletin in place: its text written whole into a new file beside the old one and
// renamed over it, or, where a new file would lose what the old one has, written into the old
// file itself; synced once the tally's lock is let go. The new file is made before the lock,
// unnamed (O_TMPFILE), and named only just before it is renamed over the old one (or straight
// under the bulletin's name where there is none); where the system cannot make or name unnamed
// files it is made under the lock, under the board's name for it.
#pragma once

#include <string>

#include "bulletin/target.h"
#include "files/files.h"

namespace wktally {

// A new bulletin being written beside its target; removed again unless it was put in place.
struct NewFile {
  int dirFd = -1;
  std::string name;  // "" while it has none: unnamed, or none at all (rewritten in place)
  FileHandle file;
  // An unnamed file made before the lock: the directory it was made in, and the owner, group
  // and permission bits it was given there.
  bool unnamed = false;
  bool forExisting = false;  // made for a bulletin that existed
  FileId dir;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  FileId board;  // the board whose names it takes, once it is written
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();
};

// A bulletin put in place, still open so that it can be synced once the lock is let go, and
// the old one a new file replaced, held so that its blocks are freed only then. A new file renamed
// into place is taken back out again, the old bulletin (or none) back under its name, when the
// bulletin goes before it is settled (settleBulletin): a failure of the other bulletin then
// leaves both as they were.
struct PlacedBulletin {
  FileHandle file;
  std::string path;  // its name, for a failure to sync it
  FileHandle old;
  bool renamed = false;  // a new file took the name, so the directory changed too
  // Until settled: the directory, the bulletin's name there, and the name aside: where the old
  // bulletin now is, when `exchanged` (the new file's former name, or after a plain rename the
  // board's name for the old file); free, when the bulletin was missing. `plainly`: put in place
  // by a plain rename, and so taken back by plain renames too.
  int dirFd = -1;
  std::string name, aside;
  bool exchanged = false;
  bool plainly = false;

  PlacedBulletin() = default;
  PlacedBulletin(PlacedBulletin&& other) noexcept;
  PlacedBulletin& operator=(PlacedBulletin&& other) noexcept;
  ~PlacedBulletin();
};

// Called before the tally is locked: makes `created`, the new file of the bulletin `target`,
// unnamed in the bulletin's directory, with the target's permission bits and the owner and group
// it must have; or nothing, where the target is rewritten in place or the system cannot make or
// name such a file (the new file is then made under the lock, as writeReplacement says). A
// missing bulletin's new file made by root in another user's directory goes to that user and the
// directory's group. Where an existing target's owner cannot be handed on, the target is opened
// to be rewritten in place instead. Throws at 0003:0003.
void makeNewFile(NewFile& created, Target& target);

// Readies `text` to become the bulletin `target`, touching nothing a caller may see: writes it
// into `created` when makeNewFile made it and it still fits the target (looked at once more under
// the lock, say: same directory, owner and group handed on, bits set anew where they differ), else
// whole into a new file beside the target, named for the board whose tally is `board`, with the
// target's permission bits, owner and group; or, when the target is rewritten in place (it was
// planned so, the owner cannot be handed on, or every name of the board's is held by another
// user), makes sure the target has room for it. A target with another name in a shared directory
// is never rewritten in place: its new file keeps the owner it has when it cannot be handed on.
void writeReplacement(NewFile& created, Target& target, const FileId& board,
                      const std::string& text);

// Called once both bulletins are readied: gives `created`, when it is unnamed and the target
// exists, the board's name for it beside the target, ready to be renamed over it; where no such
// name can be had (too long, or every one another user's), the target is rewritten in place, as
// writeReplacement does. Throws at 0003:0003.
void nameNewFile(NewFile& created, Target& target, const std::string& text);

// Puts the bulletin readied by writeReplacement in place: renames `created`, when there is one,
// over `target` (an unnamed one is linked straight under the target's name where that is
// missing), holding the old file open in `placed` so that its blocks are freed only when
// `placed` lets it go; or writes `text` into the target itself, cut to its length, and passes its
// handle on.
void putInPlace(NewFile& created, Target& target, const std::string& text, PlacedBulletin& placed);

// Keeps `placed` where putInPlace put it: the old bulletin it replaced loses its last name. Called
// with the tally locked, once every bulletin of the run is in place.
void settleBulletin(PlacedBulletin& placed);

// Waits until the bulletin of `placed`, if any, is on the disk.
void syncBulletin(const PlacedBulletin& placed);

// Waits until the directory of `target`, and so the bulletin's new name, is on the disk.
void syncDirectory(const Target& target);

}  // namespace wktally
