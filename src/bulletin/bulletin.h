// The two bulletins the board shows its callers: calls per weekday as bars, with and without
// colour.
#pragma once

#include <cstdint>
#include <string>

#include "run/console.h"
#include "run/run.h"
#include "tally/tally.h"

namespace wktally {

inline constexpr int ChartWidth = 68;  // blocks in the busiest day's bar, the width of the rule

// Returns the largest count of `record`, taken Sunday first.
double maximumCount(const TallyRecord& record);

// Returns the blocks of a bar: ChartWidth * count / maximum rounded half up. Throws "Division by
// zero" for a count over a maximum of 0, "Overflow" for 0 over 0 or a length outside -32768..32767.
int barLength(std::int32_t count, double maximum);

// Returns the bytes of a bulletin for `record`: with colour sequences when `ansi`, else plain.
std::string bulletinText(const TallyRecord& record, const std::string& creditLine, bool ansi);

// Reads the record again, then replaces the bulletins `argument`.ANS and `argument`.ASC whole, each
// through a temporary file renamed over the old one; releases the tally's lock, pauses a second and
// shows "DONE!". Progress goes to row 23 of the console.
void writeBulletins(Console& console, const Argument& argument, const std::string& creditLine,
                    const TallyFile& tally, TallyRecord& record);

}  // namespace wktally
