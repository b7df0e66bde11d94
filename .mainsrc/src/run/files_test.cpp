#include "run/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/unit.h"

namespace wktally {
namespace {

using wktally_test::TempDir;
using wktally_test::write_bytes;

// The shared-directory rule: in a world-writable directory, sticky or not, only the running
// user's entries and the directory owner's are used.
TEST(Trust, EntriesOfOthersAreRefusedOnlyWhereAnyoneMayWrite) {
  const uid_t self = geteuid(), owner = self + 1, other = self + 2;
  const struct {
    mode_t mode;
    uid_t entry;
    bool used;
  } cases[] = {
      {01777, other, false}, {0777, other, false}, {0757, other, false},  // anyone may plant
      {01777, self, true},   {0777, owner, true},                         // own, or the owner's
      {01775, other, true},  {0755, other, true},  {0770, other, true},   // not world-writable
  };
  for (const auto& c : cases) {
    struct stat dir {};
    dir.st_mode = S_IFDIR | c.mode;
    dir.st_uid = owner;
    EXPECT_EQ(trustedEntry(dir, c.entry), c.used) << std::oct << c.mode << " " << c.entry;
  }
}

}  // namespace
}  // namespace wktally
