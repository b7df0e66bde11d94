// The weekday reckoning: which weekday a date falls on, and the count a call adds to.
#include "tally/weekday.h"

#include <cmath>

namespace wktally {

namespace {

// 0.6 as a single-precision constant widened to double: the reckoning's month offset is exactly
// this value.
constexpr double MonthOffset = double(0.6f);

// Returns the decimal value of the digits of `text` from `pos` for `count` characters.
int digitsValue(const std::string& text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count && i < text.size(); ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

Weekday weekdayOf(const CalendarDate& date) {
  // 1 for January and February, else 0.
  const double a = std::floor(1.0 / date.month + MonthOffset);
  const double y = date.year - a;
  const double m = 12 * a + date.month;
  const double q = y / 100;
  const double c400 = std::floor(q / 4);
  const double c100 = std::floor(q);
  const double f = std::floor(5 * y / 4);
  const double g = std::floor((13 * m + 13) / 5);
  const double s = f - c100 + g + c400 + (date.day - 1);
  return Week[static_cast<std::size_t>(s - 7 * std::floor(s / 7))];
}

Weekday weekdayOfText(const std::string& dateText) {
  return weekdayOf(
      {digitsValue(dateText, 0, 2), digitsValue(dateText, 3, 2), digitsValue(dateText, 6, 4)});
}

}  // namespace wktally
