// Unit tests of today's date text.
#include "tally/today.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <string>

#include "support/civil.h"
#include "support/unit.h"

namespace wktally {
namespace {

using wktally_test::utc_seconds;

// The tests read the clock's time in UTC, whatever zone the machine is in; the zone the run had
// is put back after.
class TodayInUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone is copied into a string because the setenv below may invalidate the pointer getenv
    // returned.
    const char* zone = getenv("TZ");
    had_zone_ = zone != nullptr;
    if (had_zone_) zone_ = zone;
    setenv("TZ", "UTC0", 1);
    // localtime_r need not reread TZ by itself, so each change of it is followed by tzset.
    tzset();
  }
  void TearDown() override {
    if (had_zone_) {
      setenv("TZ", zone_.c_str(), 1);
    } else {
      // An unset TZ means the system's default zone, while an empty one means UTC, so had_zone_
      // keeps the two apart.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_zone_ = false;
  std::string zone_;
};

TEST_F(TodayInUtc, DatesTheTallyCanHoldAreMonthDayYear) {
  const struct {
    std::time_t at;
    const char* text;
  } cases[] = {
      {utc_seconds(1994, 1, 15, 12), "01-15-1994"}, {utc_seconds(2027, 1, 2), "01-02-2027"},
      {utc_seconds(1, 1, 1), "01-01-0001"},         {utc_seconds(999, 7, 4), "07-04-0999"},
      {utc_seconds(10000, 1, 1) - 1, "12-31-9999"},
  };
  for (const auto& c : cases) EXPECT_EQ(dateTextAt(c.at), c.text) << c.at;
}

TEST_F(TodayInUtc, DatesPastYear9999OrBeforeYear1AreRefused) {
  // These sit just outside both ends: the first second of year 10000, and the last second before
  // year 1, which falls in year 0.
  const std::time_t cases[] = {
      utc_seconds(10000, 1, 1),
      utc_seconds(12345, 6, 7, 12),
      utc_seconds(1, 1, 1) - 1,
      utc_seconds(-44, 3, 15),
      LLONG_MAX,  // past the years localtime_r can give
  };
  for (const std::time_t at : cases) {
    wktally_test::expectFailure([&] { dateTextAt(at); }, Overflow, Step::CountCall,
                                std::to_string(at));
    // Called again to reach the exception's own fields: the path is empty and the reason speaks of
    // the range.
    try {
      dateTextAt(at);
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.path, "");
      EXPECT_NE(failure.reason.find("out of range"), std::string::npos) << failure.reason;
    }
  }
}

// Runs outside the fixture, in the machine's own zone, and checks only the text's shape, as the
// day itself varies.
TEST(Today, DateTextIsMonthDayYearWithHyphens) {
  const std::string today = systemDateText();
  ASSERT_EQ(today.size(), 10u);
  EXPECT_EQ(today[2], '-');
  EXPECT_EQ(today[5], '-');
}

}  // namespace
}  // namespace wktally
