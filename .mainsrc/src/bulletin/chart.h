// The chart the bulletins show: the bars of each weekday scaled to the busiest day, as the bytes of
// the ANSI bulletin and of the plain one. Pure: no file or console work.
#pragma once

#include <cstdint>
#include <string>

#include "tally/tally.h"

namespace wktally {

inline constexpr int ChartWidth = 68;  // blocks in the busiest day's bar, the width of the rule

// Returns the largest count of `record`, taken Sunday first.
double maximumCount(const TallyRecord& record);

// Returns the blocks of a bar: ChartWidth * count / maximum rounded half up. Throws "Division by
// zero" for a count over a maximum of 0, "Overflow" for 0 over 0 or a length outside -32768..32767.
int barLength(std::int32_t count, double maximum);

// Returns the bytes of a bulletin for `record`: with colour sequences when `ansi`, else plain.
std::string bulletinText(const TallyRecord& record, bool ansi);

}  // namespace wktally
