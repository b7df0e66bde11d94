// The shared-directory rule: which entries of a directory others may write a run may use.
#include "files/trust.h"

namespace wktally {

bool sharedDirectory(const struct stat& dir) {
  return (dir.st_mode & S_IWOTH) != 0;
}

bool sharedRuleAllows(const struct stat& dir, const struct stat& entry, uid_t user) {
  return !sharedDirectory(dir) || entry.st_uid == user || entry.st_uid == dir.st_uid;
}

const char* untrustedReason(const struct stat& entry) {
  return S_ISLNK(entry.st_mode) ? UntrustedLink : UntrustedEntry;
}

}  // namespace wktally
