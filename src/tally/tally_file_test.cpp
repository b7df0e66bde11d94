/*
 * Runs the tally's calls on real files, each test in a temporary directory it enters first, since
 * openTally looks for wktally.dat in the working directory. Results are checked as bytes on disk,
 * as decoded counts or both: ten characters of date, then seven four-byte counts, lowest byte
 * first, 38 bytes in all. An open tally holds the count's lock, so a test must close it before
 * resetTally opens the file again.
 */
#include "tally/tally_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/unit.h"

namespace wktally {
namespace {

using wktally_test::expectFailure;
using wktally_test::kSampleBytes;
using wktally_test::read_bytes;
using wktally_test::TempDir;
using wktally_test::write_bytes;

TallyRecord sampleRecord() {
  return wktally_test::recordOf(wktally_test::kSampleDate, wktally_test::kSampleCounts);
}

TEST(TallyFile, MissingFileIsCreatedEmptyAndReadsAsZero) {
  const TempDir dir(TempDir::Enter::yes);
  TallyFile tally = openTally();
  EXPECT_EQ(read_bytes("wktally.dat"), "");
  // Starts from nonzero values, so that the zeros checked below can only come from readTally
  // overwriting them.
  TallyRecord record = sampleRecord();
  readTally(tally, record);
  EXPECT_EQ(record.callCount, TallyRecord{}.callCount);
  EXPECT_EQ(record.startDate, TallyRecord{}.startDate);
}

TEST(TallyFile, ShortFileReadsZeroPaddedAndGrowsToOneRecord) {
  const TempDir dir(TempDir::Enter::yes);
  write_bytes("wktally.dat", kSampleBytes.substr(0, 12));
  TallyFile tally = openTally();
  TallyRecord record;
  readTally(tally, record);
  EXPECT_EQ(record.callCount[1], 1);  // the first two bytes of Sunday's count were there
  EXPECT_EQ(record.callCount[2], 0);
  writeTally(tally, record);
  // The 12 bytes found plus 26 zeros make the full 38.
  EXPECT_EQ(read_bytes("wktally.dat"), kSampleBytes.substr(0, 12) + std::string(26, '\0'));
}

TEST(TallyFile, BytesPastTheRecordAreNeverTouched) {
  const TempDir dir(TempDir::Enter::yes);
  const std::string tail = "\x1a trailing bytes another tool keeps there";
  write_bytes("wktally.dat", std::string(38, '\0') + tail);
  {
    // The inner block closes this tally and drops its lock; otherwise resetTally below would wait
    // 10 seconds for it and fail.
    TallyFile tally = openTally();
    writeTally(tally, sampleRecord());
  }
  EXPECT_EQ(read_bytes("wktally.dat"), kSampleBytes + tail);
  resetTally("01-15-1994");
  // The length is given because the text would otherwise end at its first zero byte.
  const std::string ones = std::string("\x01\0\0\0", 4);
  std::string expected = "01-15-1994";
  for (int i = 0; i < 7; ++i) expected += ones;
  EXPECT_EQ(read_bytes("wktally.dat"), expected + tail);
}

TEST(TallyFile, DateTextIsCutOrPaddedToTenCharacters) {
  const TempDir dir(TempDir::Enter::yes);
  resetTally("1-2-3");
  EXPECT_EQ(read_bytes("wktally.dat").substr(0, 10), "1-2-3     ");
  resetTally("12-22-2026-extra");
  EXPECT_EQ(read_bytes("wktally.dat").substr(0, 10), "12-22-2026");
}

TEST(TallyFile, DirectoryInPlaceOfTheFileIsAnAccessError) {
  const TempDir dir(TempDir::Enter::yes);
  mkdir("wktally.dat", 0755);
  expectFailure([] { openTally(); }, AccessError, Step::OpenTally);
}

TEST(TallyFile, CountTodayAddsOneToTheDayOfTheDateOnly) {
  const TempDir dir(TempDir::Enter::yes);
  TallyFile tally = openTally();
  TallyRecord record;
  countToday(tally, record, "01-15-1994");
  countToday(tally, record, "01-15-1994");
  countToday(tally, record, "12-25-1994");
  TallyRecord expected;
  // 01-15-1994 was a Saturday, slot 7, stored at byte 10 + 6 * 4 = 34; 12-25-1994 was a Sunday,
  // slot 1, at byte 10.
  expected.callCount[7] = 2;
  expected.callCount[1] = 1;
  EXPECT_EQ(record.callCount, expected.callCount);
  const std::string onDisk = read_bytes("wktally.dat");
  ASSERT_EQ(onDisk.size(), 38u);
  EXPECT_EQ(onDisk.substr(10, 4), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(onDisk.substr(34, 4), std::string("\x02\0\0\0", 4));
}

}  // namespace
}  // namespace wktally
