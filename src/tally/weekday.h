// Which weekday a date falls on. Pure: no file, terminal or signal call.
#pragma once

#include <string>

#include "tally/tally.h"

namespace wktally {

// A Gregorian date; `month` is 1 to 12.
struct CalendarDate {
  int month;
  int day;
  int year;
};

// Returns the Weekday of `date` by Zeller's congruence, January and February counted as the 13th
// and 14th months of the year before, reckoned in double precision.
Weekday weekdayOf(const CalendarDate& date);

// Returns the Weekday of a date text MM-DD-YYYY.
Weekday weekdayOfText(const std::string& dateText);

}  // namespace wktally
