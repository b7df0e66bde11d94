// The shared-directory rule: in a directory any user may put entries in, only some entries may be
// used. Pure: it decides from the status of the directory and the entry and a user ID alone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace wktally {

// Returns true when the directory whose status is `dir` is shared: world-writable, sticky like /tmp
// or not, so that any user may put entries in it.
bool sharedDirectory(const struct stat& dir);

// Returns true when the user `user` may use the entry whose own status (its lstat) is `entry` in
// the directory whose status is `dir`: in a shared directory only an entry of `user` or of the
// directory's owner may be used; elsewhere any entry may. This is the kernel's rule for protected
// links and files, applied whatever the system's settings, and to directories that are not sticky
// too.
bool sharedRuleAllows(const struct stat& dir, const struct stat& entry, uid_t user);

// Reasons a failure gives for an entry the rule refuses: a link, or anything else.
inline constexpr const char* UntrustedLink =
    "link of another user in a shared directory, not followed";
inline constexpr const char* UntrustedEntry = "owned by another user in a shared directory";

// Returns the reason a failure gives for the refused entry whose own status is `entry`.
const char* untrustedReason(const struct stat& entry);

}  // namespace wktally
