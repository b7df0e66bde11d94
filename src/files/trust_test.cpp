// Unit tests of the shared-directory rule: others' entries refused only where anyone may write, and
// a refused link told from other entries.
#include "files/trust.h"

#include <gtest/gtest.h>

namespace wktally {
namespace {

// The shared-directory rule: in a world-writable directory, sticky or not, only the user's own
// entries and the directory owner's are used, root's run no different.
TEST(Trust, EntriesOfOthersAreRefusedOnlyWhereAnyoneMayWrite) {
  constexpr uid_t user = 1000, owner = 2000, other = 3000, root = 0;
  const struct {
    mode_t mode;
    uid_t entry;
    uid_t user;
    bool used;
  } cases[] = {
      {01777, other, user, false}, {0777, other, user, false},  // anyone may plant
      {0757, other, user, false},  {0002, other, user, false},  //
      {01777, other, root, false}, {01777, root, user, false},  // root is no exception
      {01777, user, user, true},   {0777, owner, user, true},   // own, or the owner's
      {01777, root, root, true},                                //
      {01775, other, user, true},  {0755, other, user, true},   // not world-writable
      {0770, other, user, true},   {0775, other, root, true},   //
  };
  for (const auto& c : cases) {
    struct stat dir {};
    dir.st_mode = S_IFDIR | c.mode;
    dir.st_uid = owner;
    struct stat entry {};
    entry.st_mode = S_IFREG | 0644;
    entry.st_uid = c.entry;
    EXPECT_EQ(sharedRuleAllows(dir, entry, c.user), c.used)
        << std::oct << c.mode << std::dec << " entry " << c.entry << " user " << c.user;
    EXPECT_EQ(sharedDirectory(dir), (c.mode & 0002) != 0) << std::oct << c.mode;
  }
}

TEST(Trust, ARefusedLinkIsToldFromOtherEntries) {
  const mode_t types[] = {S_IFREG, S_IFDIR, S_IFIFO, S_IFLNK};
  for (const mode_t type : types) {
    struct stat entry {};
    entry.st_mode = type | 0777;
    EXPECT_STREQ(untrustedReason(entry), type == S_IFLNK ? UntrustedLink : UntrustedEntry)
        << std::oct << type;
  }
}

}  // namespace
}  // namespace wktally
