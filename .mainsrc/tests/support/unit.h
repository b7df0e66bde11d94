// For the unit tests, which call the program's code directly: a failure check and a record built
// from the shared samples.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "files.h"
#include "records.h"
#include "run/failure.h"
#include "tally/tally.h"

namespace wktally_test {

// Runs `action` and expects it to throw a Failure with `message` at `step`; `what` names the case.
template <typename Action>
void expectFailure(Action&& action, const char* message, wktally::Step step,
                   const std::string& what = "") {
  try {
    action();
    ADD_FAILURE() << "no failure: " << what;
  } catch (const wktally::Failure& failure) {
    EXPECT_STREQ(failure.message, message) << what;
    EXPECT_EQ(failure.step, step) << what;
  }
}

// The record the program holds for `date` (ten bytes, or fewer padded with zero bytes) and
// `counts` (Sunday first).
inline wktally::TallyRecord recordOf(const std::string& date, const Counts& counts) {
  wktally::TallyRecord record;
  date.copy(record.startDate.data(), record.startDate.size());
  for (int day = 0; day < 7; ++day) record.callCount[static_cast<size_t>(day + 1)] = counts[day];
  return record;
}

}  // namespace wktally_test
