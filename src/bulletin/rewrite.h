// Rewriting a bulletin in place, for a bulletin a new file cannot replace without losing what
// the board relies on (another name, extended attributes, an owner): room made first, then the
// text written and the file cut to its length under a lock on the file itself, which orders the
// rewrites of boards that share the bulletin.
#pragma once

#include <cstddef>
#include <string>

namespace wktally {

// Makes sure the bulletin `fd` (the file `path`) has room for `size` bytes before any of them is
// written over its old text: the run's file-size limit allows that length, and the blocks are
// allocated, the file's length and bytes left as they are, where the file system can do so.
// Throws at 0003:0004 when not; the file is then as it was.
void makeRoom(int fd, std::size_t size, const std::string& path);

// Returns the whole text of the bulletin `fd`, read from its start; `readable` false, and ""
// returned, when the file is open only for writing.
std::string readWhole(int fd, bool& readable, const std::string& path);

// Writes `text` into the open bulletin `fd` (the file `path`) from its start and cuts the file to
// its length, both under the lock that orders boards' rewrites (lockForRewrite). Throws at
// 0003:0004.
void rewrite(int fd, const std::string& text, const std::string& path);

}  // namespace wktally
