#include "files/lock_file.h"

#include <gtest/gtest.h>

namespace wktally {
namespace {
TEST(LockFile, Placeholder) {}
}  // namespace
}  // namespace wktally
