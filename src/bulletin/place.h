// Putting a bulletin in place: its text written whole into a new file beside the old one and
// renamed over it, or, where a new file would lose what the old one has, written into the old
// file itself; synced once the tally's lock is let go.
#pragma once

#include <string>

#include "bulletin/target.h"
#include "run/files.h"

namespace wktally {

// A new bulletin being written beside its target; removed again unless it was put in place.
struct NewFile {
  int dirFd = -1;
  std::string name;  // "" when there is none: the bulletin is rewritten in place
  FileHandle file;
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();
};

// A bulletin put in place, still open so that it can be synced once the lock is let go, and
// the old one a new file replaced, held so that its blocks are freed only then.
struct PlacedBulletin {
  FileHandle file;
  std::string path;  // its name, for a failure to sync it
  FileHandle old;
  bool renamed = false;  // a new file took the name, so the directory changed too
};

// Readies `text` to become the bulletin `target`, touching nothing a caller may see: writes it
// whole into a new file beside the target, named for the board whose tally is `board`, with the
// target's permission bits, owner and group; or, when the target is rewritten in place (it was
// planned so, the owner cannot be handed on, or every name of the board's is held by another
// user), makes sure the target has room for it. A target with another name in a shared directory
// is never rewritten in place: its new file keeps the owner it has when it cannot be handed on.
void writeReplacement(NewFile& created, Target& target, const FileId& board,
                      const std::string& text);

// Puts the bulletin readied by writeReplacement in place: renames `created`, when there is one,
// over `target`, holding the old file open in `placed` so that its blocks are freed only when
// `placed` lets it go; or writes `text` into the target itself, cut to its length, and passes its
// handle on.
void putInPlace(NewFile& created, Target& target, const std::string& text, PlacedBulletin& placed);

// Waits until the bulletin of `placed`, if any, is on the disk.
void syncBulletin(const PlacedBulletin& placed);

// Waits until the directory of `target`, and so the bulletin's new name, is on the disk.
void syncDirectory(const Target& target);

}  // namespace wktally
