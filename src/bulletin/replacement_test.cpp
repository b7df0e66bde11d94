#include "bulletin/replacement.h"

#include <gtest/gtest.h>

namespace wktally {
namespace {

// The board user and its group, another user and another group, and root.
constexpr uid_t Board = 1000, Other = 2000, Root = 0;
constexpr gid_t BoardGroup = 100, OtherGroup = 300;

// A directory's status: its bits (those of a directory added), owner and group.
struct stat directory(mode_t mode, uid_t owner, gid_t group) {
  struct stat st {};
  st.st_mode = S_IFDIR | mode;
  st.st_uid = owner;
  st.st_gid = group;
  return st;
}

// The directories a bulletin sits in: the board's own, one any user may write (sticky or not),
// and a set-group-ID one of the board's whose group is OtherGroup.
const struct stat Own = directory(0755, Board, BoardGroup);
const struct stat Shared = directory(01777, Root, Root);
const struct stat OpenToAll = directory(0777, Other, OtherGroup);
const struct stat GroupDir = directory(02775, Board, OtherGroup);

TEST(Replacement, RenamedOverOnlyWhereNothingIsLost) {
  const struct {
    const char* what;
    nlink_t links;
    uid_t owner;
    gid_t group;
    bool xattrs;
    struct stat dir;
    uid_t euid;
    gid_t egid;
    Replacement expected;
    bool linkedInShared;
  } cases[] = {
      {"the board's own file", 1, Board, BoardGroup, false, Own, Board, BoardGroup,
       Replacement::Rename, false},
      {"renamed over as it was looked at", 0, Board, BoardGroup, false, Own, Board, BoardGroup,
       Replacement::Rename, false},
      {"another group of the board user's", 1, Board, OtherGroup, false, Own, Board, BoardGroup,
       Replacement::RenameHandingOver, false},
      {"the set-group-ID directory's group", 1, Board, OtherGroup, false, GroupDir, Board,
       BoardGroup, Replacement::Rename, false},
      {"not the set-group-ID directory's group", 1, Board, BoardGroup, false, GroupDir, Board,
       BoardGroup, Replacement::RenameHandingOver, false},
      {"another user's file", 1, Other, BoardGroup, false, Own, Board, BoardGroup,
       Replacement::RewriteInPlace, false},
      {"another user's file, for root", 1, Other, OtherGroup, false, Own, Root, Root,
       Replacement::RenameHandingOver, false},
      {"root's own file, for root", 1, Root, Root, false, Own, Root, Root, Replacement::Rename,
       false},
      {"a file with another name", 2, Board, BoardGroup, false, Own, Board, BoardGroup,
       Replacement::RewriteInPlace, false},
      {"another name, for root", 3, Root, Root, false, Own, Root, Root,
       Replacement::RewriteInPlace, false},
      {"extended attributes", 1, Board, BoardGroup, true, Own, Board, BoardGroup,
       Replacement::RewriteInPlace, false},
      {"extended attributes, for root", 1, Other, OtherGroup, true, Own, Root, Root,
       Replacement::RewriteInPlace, false},
      // A file with another name in a shared directory is never written into, whatever else.
      {"another name in a sticky shared directory", 2, Board, BoardGroup, false, Shared, Board,
       BoardGroup, Replacement::Rename, true},
      {"another name where anyone may write", 2, Board, BoardGroup, false, OpenToAll, Board,
       BoardGroup, Replacement::Rename, true},
      {"another name and attributes, shared", 2, Board, BoardGroup, true, Shared, Board,
       BoardGroup, Replacement::Rename, true},
      {"another name and group, shared", 2, Board, OtherGroup, false, Shared, Board, BoardGroup,
       Replacement::RenameHandingOver, true},
      {"another user's, linked, shared", 2, Other, BoardGroup, false, Shared, Board, BoardGroup,
       Replacement::RenameHandingOver, true},
      {"one name in a shared directory", 1, Board, BoardGroup, false, Shared, Board, BoardGroup,
       Replacement::Rename, false},
  };
  for (const auto& c : cases) {
    struct stat file {};
    file.st_mode = S_IFREG | 0644;
    file.st_nlink = c.links;
    file.st_uid = c.owner;
    file.st_gid = c.group;
    EXPECT_EQ(decideReplacement(file, c.dir, c.euid, c.egid, c.xattrs), c.expected) << c.what;
    EXPECT_EQ(linkedInShared(file, c.dir), c.linkedInShared) << c.what;
  }
}

}  // namespace
}  // namespace wktally
