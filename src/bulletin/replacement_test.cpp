// Unit tests of the replacement decision: a table of old files, directories and runners.
#include "bulletin/replacement.h"

#include <gtest/gtest.h>

namespace wktally {
namespace {

// The board user and its group, another user and another group, and root.
constexpr uid_t Board = 1000, Other = 2000;
constexpr gid_t BoardGroup = 100, OtherGroup = 300;
constexpr Ids BoardUser = {Board, BoardGroup}, Root = {0, 0};
// Files' owners and groups besides the board user's and root's.
constexpr Ids BoardsInOtherGroup = {Board, OtherGroup}, OthersInBoardGroup = {Other, BoardGroup},
              OtherUser = {Other, OtherGroup};

// A directory's status: its bits (those of a directory added) and its owner and group.
struct stat directory(mode_t mode, const Ids& owner) {
  struct stat st {};
  st.st_mode = S_IFDIR | mode;
  st.st_uid = owner.user;
  st.st_gid = owner.group;
  return st;
}

// The directories a bulletin sits in: the board's own, two any user may write (sticky or not),
// and a set-group-ID one of the board user's whose group is OtherGroup.
const struct stat Own = directory(0755, BoardUser);
const struct stat Shared = directory(01777, Root);
const struct stat OpenToAll = directory(0777, OtherUser);
const struct stat GroupDir = directory(02775, BoardsInOtherGroup);

TEST(Replacement, RenamedOverOnlyWhereNothingIsLost) {
  const struct {
    const char* what;
    nlink_t links;
    Ids owner;  // the file's
    bool xattrs;
    struct stat dir;
    Ids run;
    Replacement expected;
    bool linkedInShared;
  } cases[] = {
      {"the board's own file", 1, BoardUser, false, Own, BoardUser, Replacement::Rename, false},
      {"renamed over as it was looked at", 0, BoardUser, false, Own, BoardUser, Replacement::Rename,
       false},
      {"another group of the board user's", 1, BoardsInOtherGroup, false, Own, BoardUser,
       Replacement::RenameHandingOver, false},
      {"the set-group-ID directory's group", 1, BoardsInOtherGroup, false, GroupDir, BoardUser,
       Replacement::Rename, false},
      {"not the set-group-ID directory's group", 1, BoardUser, false, GroupDir, BoardUser,
       Replacement::RenameHandingOver, false},
      {"another user's file", 1, OthersInBoardGroup, false, Own, BoardUser,
       Replacement::RewriteInPlace, false},
      {"another user's file, for root", 1, OtherUser, false, Own, Root,
       Replacement::RenameHandingOver, false},
      {"root's own file, for root", 1, Root, false, Own, Root, Replacement::Rename, false},
      {"a file with another name", 2, BoardUser, false, Own, BoardUser, Replacement::RewriteInPlace,
       false},
      {"another name, for root", 3, Root, false, Own, Root, Replacement::RewriteInPlace, false},
      {"extended attributes", 1, BoardUser, true, Own, BoardUser, Replacement::RewriteInPlace,
       false},
      {"extended attributes, for root", 1, OtherUser, true, Own, Root, Replacement::RewriteInPlace,
       false},
      // A file with another name in a shared directory is never written into, whatever else.
      {"another name in a sticky shared directory", 2, BoardUser, false, Shared, BoardUser,
       Replacement::Rename, true},
      {"another name where anyone may write", 2, BoardUser, false, OpenToAll, BoardUser,
       Replacement::Rename, true},
      {"another name and attributes, shared", 2, BoardUser, true, Shared, BoardUser,
       Replacement::Rename, true},
      {"another name and group, shared", 2, BoardsInOtherGroup, false, Shared, BoardUser,
       Replacement::RenameHandingOver, true},
      {"another user's, linked, shared", 2, OthersInBoardGroup, false, Shared, BoardUser,
       Replacement::RenameHandingOver, true},
      {"one name in a shared directory", 1, BoardUser, false, Shared, BoardUser,
       Replacement::Rename, false},
  };
  for (const auto& c : cases) {
    struct stat file {};
    file.st_mode = S_IFREG | 0644;
    file.st_nlink = c.links;
    file.st_uid = c.owner.user;
    file.st_gid = c.owner.group;
    EXPECT_EQ(decideReplacement(file, c.dir, c.run, c.xattrs), c.expected) << c.what;
    EXPECT_EQ(linkedInShared(file, c.dir), c.linkedInShared) << c.what;
  }
}

}  // namespace
}  // namespace wktally
