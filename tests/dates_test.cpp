// Runs the built wktally (its dynamically linked copy, which libfaketime reaches) with the clock
// set to dates the tally's ten characters MM-DD-YYYY cannot hold: past year 9999. Each run is
// refused at the step that reads the date, before the tally is opened: nothing counted, nothing
// created, a reset storing nothing, and the line on standard error says the date is out of range.
// libfaketime's offset form is used, as its absolute form reads four-digit years only.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/civil.h"
#include "support/files.h"
#include "support/program.h"
#include "support/records.h"

namespace {

using namespace wktally_test;

const char* const kFaketime = "/usr/bin/faketime";

// Runs the program with `arg` in `dir` with the clock at noon UTC on `year`-`month`-`day`, reached
// as an offset from now, the run reading the clock in UTC; its standard error kept.
Result run_on(std::int64_t year, int month, int day, const std::string& arg, const TempDir& dir) {
  const std::int64_t offset = utc_seconds(year, month, day, 12) - std::int64_t(time(nullptr));
  RunOptions options;
  options.binary = kFaketime;
  options.keep_errors = true;
  options.before_exec = [] {
    setenv("TZ", "UTC0", 1);
    setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
  };
  return run({"-f", "+" + std::to_string(offset), WKTALLY_DYNAMIC_BINARY, arg}, dir.path(),
             options);
}

struct DateCase {
  const char* name;
  std::int64_t year;
  int month, day;
  const char* arg;
  bool tally_there;  // a tally with counts, else none at all
};
void PrintTo(const DateCase& c, std::ostream* os) {
  *os << c.name;
}

class DateOutOfRange : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateOutOfRange, IsRefusedAndTheTallyStaysAsItWas) {
  const DateCase& c = GetParam();
  if (access(kFaketime, X_OK) != 0) GTEST_SKIP() << "faketime not installed (setup.sh tests)";
  TempDir dir;
  const std::string tally = record("01-15-1994", kSome);
  if (c.tally_there) write_bytes(dir / "wktally.dat", tally, 0660);
  const auto before = listing(dir.path());

  const Result r = run_on(c.year, c.month, c.day, c.arg, dir);

  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(same_bytes(r.out, kBanner + fatal_text("Overflow", "0002:0001")));
  EXPECT_EQ(r.errors, "wktally: today's date is out of range: year " + std::to_string(c.year) +
                          ", and the tally holds years 1 to 9999 (check the system clock) "
                          "(0002:0001)\n");
  expect_tree(dir.path(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Dates, DateOutOfRange,
    ::testing::Values(DateCase{"year_10000_count", 10000, 1, 1, "weekly", true},
                      DateCase{"year_10000_reset", 10000, 1, 1, "RESET", true},
                      DateCase{"year_10000_count_no_tally", 10000, 1, 1, "weekly", false},
                      DateCase{"year_10000_reset_no_tally", 10000, 1, 1, "RESET", false},
                      DateCase{"year_12345_count", 12345, 6, 7, "weekly", true},
                      DateCase{"year_12345_reset", 12345, 6, 7, "RESET", true}),
    case_name);

// The last day the tally holds is counted as any other: on its weekday (31 December 9999 is a
// Friday), so the refusal above is the date's and not the clock's offset.
TEST(DateInRange, LastDayOfYear9999IsCountedOnItsWeekday) {
  if (access(kFaketime, X_OK) != 0) GTEST_SKIP() << "faketime not installed (setup.sh tests)";
  TempDir dir;
  write_bytes(dir / "wktally.dat", record("01-15-1994", kSome), 0660);
  const Result r = run_on(9999, 12, 31, "weekly", dir);

  EXPECT_EQ(r.code, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
  Counts after = kSome;
  after[5] += 1;  // Friday
  EXPECT_TRUE(same_bytes(read_bytes(dir / "wktally.dat"), record("01-15-1994", after)));
}

}  // namespace
