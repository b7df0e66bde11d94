/*
 * Checks the record's 38-byte layout in both directions and what a count does at the top of its
 * range, with records held in memory alone.
 */
#include <gtest/gtest.h>

#include <limits>

#include "support/unit.h"
#include "tally/tally.h"

namespace wktally {
namespace {

using wktally_test::expectFailure;
using wktally_test::kSampleBytes;

TEST(Tally, RecordIsDateThenLittleEndianCountsFromSunday) {
  const TallyRecord sample =
      wktally_test::recordOf(wktally_test::kSampleDate, wktally_test::kSampleCounts);
  const RecordBytes bytes = encodeRecord(sample);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kSampleBytes);
  RecordBytes raw;
  kSampleBytes.copy(reinterpret_cast<char*>(raw.data()), raw.size());
  // Decoding starts from the sample bytes, not from what encodeRecord gave, so the same mistake in
  // both directions cannot cancel out.
  const TallyRecord back = decodeRecord(raw);
  EXPECT_EQ(back.callCount, sample.callCount);
  EXPECT_EQ(back.startDate, sample.startDate);
}

TEST(Tally, AddCallStopsAtTheLargestCountInsteadOfWrapping) {
  TallyRecord record;
  record.callCount[3] = std::numeric_limits<std::int32_t>::max() - 1;
  addCall(record, 3);
  EXPECT_EQ(record.callCount[3], std::numeric_limits<std::int32_t>::max());
  expectFailure([&] { addCall(record, 3); }, Overflow, Step::CountCall);
  // The refused call must leave the count as it was.
  EXPECT_EQ(record.callCount[3], std::numeric_limits<std::int32_t>::max());
  // A negative count goes up by one like the others, from -5 to -4.
  record.callCount[1] = -5;
  addCall(record, 1);
  EXPECT_EQ(record.callCount[1], -4);
}

}  // namespace
}  // namespace wktally
