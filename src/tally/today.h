// Today's date, as the system clock and the local time zone give it, as the tally holds a date.
#pragma once

#include <ctime>
#include <string>

namespace wktally {

// Returns the local date at `now` as MM-DD-YYYY. Throws "Overflow" at the step of counting
// today's call when that date lies outside the years 1 to 9999 (or the system cannot tell it), as
// a date the ten characters cannot hold would be counted on another day and stored cut short.
std::string dateTextAt(std::time_t now);

// Returns today's local date as MM-DD-YYYY (dateTextAt the system clock's time).
std::string systemDateText();

}  // namespace wktally
