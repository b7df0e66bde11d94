// Which weekday a call falls on, and counting it.
#pragma once

#include <string>

#include "tally/tally.h"

namespace wktally {

// Returns the Weekday of a Gregorian date by Zeller's congruence, January and February counted as
// the 13th and 14th months of the year before, reckoned in double precision. `month` is 1 to 12.
Weekday weekdayOf(int month, int day, int year);

// Returns the Weekday of a date text MM-DD-YYYY.
Weekday weekdayOfText(const std::string& dateText);

// Returns today's local date as MM-DD-YYYY.
std::string systemDateText();

// Adds one call to `day` of `record`. Throws "Overflow" rather than wrap a count past 2147483647.
void addCall(TallyRecord& record, Weekday day);

// Reads the record, adds one call on the weekday of `dateText`, and writes the record back; on
// return `record` holds the counts as written.
void countToday(TallyFile& tally, TallyRecord& record, const std::string& dateText);

}  // namespace wktally
