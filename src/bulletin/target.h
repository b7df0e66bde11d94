// Where a bulletin goes: its directory and file name as they stand on the file system, links
// followed as far as they may be, and whether the file found may be replaced.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "run/command.h"
#include "run/failure.h"
#include "run/files.h"

namespace wktally {

// One bulletin file to be replaced, as found before the tally is locked.
struct Target {
  std::string dir;       // its directory: "" for the working directory, else ending in '/'
  std::string name;      // its file name in that directory
  FileHandle directory;  // `dir`, open for creating, renaming and syncing in it
  bool exists = false;
  mode_t mode = 0666;  // permission bits the new file gets
  FileId id;           // the file, when it exists
};

// Both bulletins, found before the tally is locked; or why they cannot be written, which is
// reported once the call is counted.
struct BulletinPlan {
  Target ansi, plain;
  std::optional<Failure> refusal;
};

// Finds `argument`.ANS and `argument`.ASC, directories and existing files matched without regard
// to case (one listing of the directory for both), links followed; checks each can be replaced:
// its directory exists, and it is missing or a regular file this user may write. In a shared
// directory no directory, link or file is used that trustedEntry refuses. Never throws: a failure
// is kept in the plan, for both bulletins.
BulletinPlan planBulletins(const Argument& argument);

}  // namespace wktally
