#include "bulletin/replacement.h"

#include "run/trust.h"

namespace wktally {

bool linkedInShared(const struct stat& file, const struct stat& dir) {
  return file.st_nlink > 1 && sharedDirectory(dir);
}

Replacement decideReplacement(const struct stat& file, const struct stat& dir, uid_t euid,
                              gid_t egid, bool hasXattrs) {
  // No link at all is a file another run of the board renamed its new file over as it was looked
  // at: nothing is lost by renaming over it once more.
  const bool otherNames = file.st_nlink > 1;
  const bool foreignOwner = euid != 0 && file.st_uid != euid;
  if (!linkedInShared(file, dir) && (otherNames || foreignOwner || hasXattrs)) {
    return Replacement::RewriteInPlace;
  }
  const gid_t newGroup = (dir.st_mode & S_ISGID) != 0 ? dir.st_gid : egid;
  const bool handOver = file.st_uid != euid || file.st_gid != newGroup;
  return handOver ? Replacement::RenameHandingOver : Replacement::Rename;
}

}  // namespace wktally
