#include "run/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wktally {
namespace {

// The shared-directory rule (its cases are in trust_test.cpp) as the run applies it: for the
// effective user ID.
TEST(Trust, TheRunIsTheEffectiveUser) {
  const uid_t self = geteuid(), owner = self + 1, other = self + 2;
  struct stat dir {};
  dir.st_mode = S_IFDIR | 01777;
  dir.st_uid = owner;
  EXPECT_TRUE(trustedEntry(dir, self));
  EXPECT_TRUE(trustedEntry(dir, owner));
  EXPECT_FALSE(trustedEntry(dir, other));
}

}  // namespace
}  // namespace wktally
