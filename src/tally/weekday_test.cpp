// Unit tests of the weekday reckoning against the civil calendar.
#include "tally/weekday.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

namespace wktally {

// Shows a day in a failure as its number and name.
static std::ostream& operator<<(std::ostream& os, Weekday day) {
  static const char* const names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  const int number = static_cast<int>(day);
  os << number;
  // Sunday is 1 and so names[0]; a number outside 1 to 7 is shown bare, as it would index past the
  // array.
  if (number >= 1 && number <= 7) os << " (" << names[number - 1] << ")";
  return os;
}

namespace {

// Worked for 1-15-1994: a = 1, y = 1993, m = 13, so s = 2491 - 19 + 36 + 4 + 14 = 2526, which
// leaves 6 over whole weeks: Week[6], Saturday.
TEST(Weekday, KnownDates) {
  const struct {
    int month, day, year;
    Weekday expected;
  } cases[] = {
      {1, 15, 1994, Weekday::Saturday},
      {2, 29, 1996, Weekday::Thursday},
      {3, 1, 2000, Weekday::Wednesday},
      {12, 25, 1994, Weekday::Sunday},
      {6, 30, 1994, Weekday::Thursday},
      {1, 1, 2000, Weekday::Saturday},  // January counts in the year before
      {3, 1, 1900, Weekday::Thursday},  // 1900 was no leap year
      {2, 28, 1900, Weekday::Wednesday},
      {12, 22, 2026, Weekday::Tuesday},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(weekdayOf({c.month, c.day, c.year}), c.expected)
        << c.month << "-" << c.day << "-" << c.year << " is not weekday " << c.expected;
  }
}

// The Gregorian calendar repeats every 400 years (146,097 days, exactly 20,871 weeks), so these
// 818 years cover its whole cycle twice.
TEST(Weekday, AgreesWithTheCivilCalendarEveryDayFrom1583To2400) {
  using namespace std::chrono;
  int mismatches = 0;
  for (sys_days d = year{1583} / January / 1; d <= year{2400} / December / 31; d += days{1}) {
    const year_month_day date{d};
    const Weekday expected = Week[weekday{d}.c_encoding()];  // 0 = Sunday
    const Weekday got =
        weekdayOf({int(unsigned(date.month())), int(unsigned(date.day())), int(date.year())});
    // The count rises only on a mismatch, and just the first four are printed, so a broken formula
    // does not report up to some 298,000 days one by one; the total is still checked after the
    // loop.
    if (got != expected && ++mismatches < 5) {
      ADD_FAILURE() << int(date.year()) << "-" << unsigned(date.month()) << "-"
                    << unsigned(date.day()) << ": " << got << " instead of " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Both days are above 12, so reading the day as the month would not pass for a valid date.
TEST(Weekday, DateTextIsReadAsMonthDayYear) {
  EXPECT_EQ(weekdayOfText("01-15-1994"), Weekday::Saturday);
  EXPECT_EQ(weekdayOfText("12-25-1994"), Weekday::Sunday);
}

}  // namespace
}  // namespace wktally
