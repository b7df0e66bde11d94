// Today's date text: the system clock's time in the local time zone, refused when the tally's
// ten characters cannot hold it.
#include "tally/today.h"

#include <cstdio>

#include "run/failure.h"

namespace wktally {

namespace {

// The years a date text MM-DD-YYYY can hold: four digits, and the calendar has no year 0.
constexpr long FirstYear = 1;
constexpr long LastYear = 9999;

}  // namespace

std::string dateTextAt(std::time_t now) {
  std::tm local{};
  // localtime_r fails (EOVERFLOW) for a year past what its int holds.
  const bool known = localtime_r(&now, &local) != nullptr;
  const long year = static_cast<long>(local.tm_year) + 1900;
  if (!known || year < FirstYear || year > LastYear) {
    const std::string shown =
        known ? "year " + std::to_string(year) : "a year the system cannot tell";
    const std::string reason = "today's date is out of range: " + shown +
                               ", and the tally holds years " + std::to_string(FirstYear) + " to " +
                               std::to_string(LastYear) + " (check the system clock)";
    fail(Overflow, Step::CountCall, "", reason.c_str());
  }
  char text[32];  // room for any int, as the compiler counts
  std::snprintf(text, sizeof text, "%02d-%02d-%04ld", local.tm_mon + 1, local.tm_mday, year);
  return text;
}

std::string systemDateText() {
  return dateTextAt(std::time(nullptr));
}

}  // namespace wktally
