// Putting a bulletin in place: its text written whole into a new file beside the old one, renamed
// over it, and synced once the tally's lock is let go.
#pragma once

#include <string>

#include "bulletin/target.h"
#include "run/files.h"

namespace wktally {

// A new bulletin being written beside its target; removed again unless it was put in place.
struct NewFile {
  int dirFd = -1;
  std::string name;
  FileHandle file;
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();
};

// A new bulletin put in place, still open so that it can be synced once the lock is let go, and
// the old one it replaced, held so that its blocks are freed only then.
struct PlacedBulletin {
  FileHandle file;
  std::string path;  // its name, for a failure to sync it
  FileHandle old;
};

// Creates the new file for `target` in its directory, holding `text`, with the target's permission
// bits. A file of that name left by a killed run is replaced.
void writeNewFile(NewFile& created, const Target& target, const std::string& text);

// Renames `created` over `target`, holding the old file open in `placed` so that its blocks are
// freed only when `placed` lets it go.
void putInPlace(NewFile& created, const Target& target, PlacedBulletin& placed);

// Waits until the new bulletin of `placed` is on the disk.
void syncBulletin(const PlacedBulletin& placed);

// Waits until the directory of `target`, and so the bulletin's new name, is on the disk.
void syncDirectory(const Target& target);

}  // namespace wktally
