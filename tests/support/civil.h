// Dates as the system clock counts them, worked out independently of the program: the seconds
// since 1970-01-01 00:00 UTC of a day in the proleptic Gregorian calendar, for any year (past 9999
// and before 1 too), to set a clock to or to hand the program's date code.
#pragma once

#include <cstdint>

namespace wktally_test {

// The days from 1970-01-01 to `year`-`month`-`day` (negative before it), counted in eras of 400
// years of 146097 days each, the year taken from March so that a leap day ends it.
constexpr std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The seconds since the epoch at `hour`:00 UTC on `year`-`month`-`day`.
constexpr std::int64_t utc_seconds(std::int64_t year, int month, int day, int hour = 0) {
  return days_from_civil(year, month, day) * 86400 + hour * 3600;
}

static_assert(utc_seconds(1970, 1, 1) == 0);
static_assert(utc_seconds(10000, 1, 1) == 253402300800);
static_assert(utc_seconds(1, 1, 1) == -62135596800);

}  // namespace wktally_test
