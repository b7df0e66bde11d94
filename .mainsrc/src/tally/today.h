// Today's date, as the system clock and the local time zone give it.
#pragma once

#include <string>

namespace wktally {

// Returns today's local date as MM-DD-YYYY.
std::string systemDateText();

}  // namespace wktally
