// Unit tests of today's date text.
#include "tally/today.h"

#include <gtest/gtest.h>

namespace wktally {
namespace {

TEST(Today, DateTextIsMonthDayYearWithHyphens) {
  const std::string today = systemDateText();
  ASSERT_EQ(today.size(), 10u);
  EXPECT_EQ(today[2], '-');
  EXPECT_EQ(today[5], '-');
}

}  // namespace
}  // namespace wktally
