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

// What a bulletin held just before a rewrite in place, read under the same lock: whether the
// rewrite got that far (the lock had, so that its text may have been written), and the old text,
// where the file could be read.
struct Before {
  bool started = false;
  bool read = false;
  std::string text;
};

// Writes `text` into the open bulletin `fd` (the file `path`) from its start and cuts the file to
// its length, both under the lock that orders boards' rewrites (lockForRewrite); when `before` is
// given, first reads what the bulletin held into it, under the same lock. Throws at 0003:0004.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the text, then the file, as elsewhere
void rewrite(int fd, const std::string& text, const std::string& path, Before* before = nullptr);

}  // namespace wktally
