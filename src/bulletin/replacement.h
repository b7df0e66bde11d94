// How an existing bulletin is replaced: by a new file renamed over it, given the old one's owner
// and group first or not, or by rewriting the old file in place. Pure: it decides from the two
// files' status and the run's IDs alone, with no file, terminal or signal call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace wktally {

// The ways an existing bulletin is replaced.
enum class Replacement {
  Rename,             // a new file, renamed over it
  RenameHandingOver,  // a new file, given the old one's owner and group, renamed over it
  RewriteInPlace,     // the old file itself, written into
};

// A user ID and a group ID: a run's effective ones, or a file's owner and group.
struct Ids {
  uid_t user = 0;
  gid_t group = 0;
};

// Returns true when the file whose status is `file` has another name and sits in the directory
// whose status is `dir`, which is shared: the other name may be another user's link to a file of
// the board user's or root's, so the file is only ever replaced by a new one, never written into.
bool linkedInShared(const struct stat& file, const struct stat& dir);

// Returns how the existing bulletin whose status is `file`, in the directory whose status is
// `dir`, is replaced by a run with the effective user and group IDs `run`; `hasXattrs` tells that
// the file has extended attributes or ACLs (or that this cannot be told). A new file renamed over
// it would leave its other names with the old chart, lose its attributes, or (but for root) its
// owner: then it is rewritten in place, unless linkedInShared. Otherwise a new file is renamed over
// it, handed the old owner and group first when it would not have them by itself: a new file gets
// the run's user, and the run's group or, in a set-group-ID directory, the directory's.
Replacement decideReplacement(const struct stat& file, const struct stat& dir, const Ids& run,
                              bool hasXattrs);

}  // namespace wktally
