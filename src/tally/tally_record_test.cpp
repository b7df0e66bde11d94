// Unit tests of the record: its bytes (the date, then little-endian counts from Sunday) and a count
// that stops at the largest.
#include <gtest/gtest.h>

#include <limits>
#include <type_traits>

#include "support/unit.h"
#include "tally/tally.h"

namespace wktally {
namespace {

using wktally_test::expectFailure;
using wktally_test::kSampleBytes;

TEST(TallyRecord, IsDateThenLittleEndianCountsFromSunday) {
  const TallyRecord sample =
      wktally_test::recordOf(wktally_test::kSampleDate, wktally_test::kSampleCounts);
  const RecordBytes bytes = encodeRecord(sample);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kSampleBytes);
  RecordBytes raw;
  kSampleBytes.copy(reinterpret_cast<char*>(raw.data()), raw.size());
  const TallyRecord back = decodeRecord(raw);
  EXPECT_EQ(back.callCount, sample.callCount);
  EXPECT_EQ(back.startDate, sample.startDate);
}

// A day is never taken for a count, nor a count for a day, without saying so.
static_assert(!std::is_convertible_v<int, Weekday> && !std::is_convertible_v<Weekday, int>);
static_assert(!std::is_invocable_v<decltype(addCall), TallyRecord&, int>);

TEST(TallyRecord, AddCallStopsAtTheLargestCountInsteadOfWrapping) {
  TallyRecord record;
  record.callCount[3] = std::numeric_limits<std::int32_t>::max() - 1;
  addCall(record, Weekday::Tuesday);
  EXPECT_EQ(record.callCount[3], std::numeric_limits<std::int32_t>::max());
  expectFailure([&] { addCall(record, Weekday::Tuesday); }, Overflow, Step::CountCall);
  EXPECT_EQ(record.callCount[3], std::numeric_limits<std::int32_t>::max());
  record.callCount[1] = -5;
  addCall(record, Weekday::Sunday);
  EXPECT_EQ(record.callCount[1], -4);
}

}  // namespace
}  // namespace wktally
