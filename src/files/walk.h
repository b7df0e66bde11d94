// Finding a file by its path one entry at a time, each step through a descriptor and under the
// shared-directory rule: the tally's and the bulletins' paths are looked up here alone, once, and
// every later step works relative to the directory the walk ends in.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "files/files.h"
#include "run/failure.h"

namespace wktally {

// Where a walk ended: a directory, open, and a name in it, with what the name held.
struct Walked {
  FileHandle dir;            // the directory, open as a place (O_PATH)
  struct stat dirStatus {};  // its owner and bits, its group, which directory it is
  std::string dirPath;    // how failures name it: "" for the working directory, else ending in '/'
  std::string name;       // the final name: as it stands on disk, or as given when missing
  bool exists = false;    // whether the name holds a file (never a link: links are followed)
  struct stat status {};  // that file's own status, when it exists
  FileHandle file;        // that file, open as a place (O_PATH), when it exists
};

// Walks the directories of `path` (every component but the last) from the working directory, or
// from `/` for an absolute path, and returns the last directory with `name` the last component,
// not yet looked at. A component missing under the name given is the first entry in byte order
// equal to it ignoring ASCII case that the shared-directory rule allows. Every entry passed
// through must be allowed by the rule (trustedEntry in its directory): each directory, each link
// and each component of a link's target (a relative target read from the link's own directory);
// links are followed up to 40. Throws at `step`: "Path not found" for a component that is missing
// or no directory, "Path/File access error" for one the rule refuses.
Walked walkDirectories(const std::string& path, Step step);

// Looks at `at.name` in `at.dir` and, while it is a link the rule allows, follows it (its target's
// directories walked as walkDirectories does, but matched exactly), so that `at` ends at a name
// that is missing (`exists` false: the file to create) or holds something other than a link.
// That entry itself must be allowed by the rule too. `links` counts the links followed so far.
// Throws at `step`.
void walkFinal(Walked& at, Step step, int links = 0);

// Returns, for each of `names`, the entry of the directory open as `dirFd` (status `dir`, named
// `dirPath` in failures) it stands for (chooseIgnoringCase): the name as given when it is there and
// the rule allows it, else the first entry in byte order equal to it ignoring ASCII case that the
// rule allows, else the name as given when it is there (to be refused), else the first such entry
// the rule refuses (to be refused), else the name as given (missing, to be created). The directory
// is listed at most once for all of them.
std::vector<std::string> chooseNames(int dirFd, const struct stat& dir,
                                     const std::vector<std::string>& names, Step step,
                                     const std::string& dirPath);

// Walks all of `path`: its directories (walkDirectories), then its last component: as given when
// the rule allows what it holds, else as chooseNames picks; then walkFinal.
Walked walkPath(const std::string& path, Step step);

// Returns a second handle on the directory `at` ended in, for a second name in it.
FileHandle sameDirectory(const Walked& at, Step step);

// Returns `at`'s path as failures name it: its directory and its name.
std::string shownPath(const Walked& at);

}  // namespace wktally
