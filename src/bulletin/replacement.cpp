// The decision how an existing bulletin is replaced, from the two files' status and the run's IDs.
#include "bulletin/replacement.h"

#include "files/trust.h"

namespace wktally {

bool linkedInShared(const struct stat& file, const struct stat& dir) {
  return file.st_nlink > 1 && sharedDirectory(dir);
}

Replacement decideReplacement(const struct stat& file, const struct stat& dir, const Ids& run,
                              bool hasXattrs) {
  // No link at all is a file another run of the board renamed its new file over as it was looked
  // at: nothing is lost by renaming over it once more.
  const bool otherNames = file.st_nlink > 1;
  const bool foreignOwner = run.user != 0 && file.st_uid != run.user;
  if (!linkedInShared(file, dir) && (otherNames || foreignOwner || hasXattrs)) {
    return Replacement::RewriteInPlace;
  }
  const gid_t newGroup = (dir.st_mode & S_ISGID) != 0 ? dir.st_gid : run.group;
  const bool handOver = file.st_uid != run.user || file.st_gid != newGroup;
  return handOver ? Replacement::RenameHandingOver : Replacement::Rename;
}

}  // namespace wktally
