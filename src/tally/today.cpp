// Today's date from the system clock and the local time zone, as the system date text.
#include "tally/today.h"

#include <cstdio>
#include <ctime>

namespace wktally {

std::string systemDateText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d-%02d-%04d", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900);
  return text;
}

}  // namespace wktally
