/*
 * Checks the record's byte layout, then opens, reads, writes and resets a tally file, comparing
 * its contents byte for byte. The file tests set up a ScratchDir first, because openTally looks
 * for wktally.dat in the working directory.
 */
#include "tally/tally.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "run/expect_failure.h"
#include "tally/scratch_dir.h"

namespace wktally {
namespace {

// 12-22-2026, Sunday 1, Monday -2, Saturday 0x01020304, other days 0, as the file holds it.
const std::string SampleBytes = std::string("12-22-2026") + std::string("\x01\0\0\0", 4) +
                                "\xfe\xff\xff\xff" + std::string(16, '\0') + "\x04\x03\x02\x01";

// The negative count shows whether the sign survives, and 0x01020304, whose four bytes all differ,
// shows their order.
TallyRecord sampleRecord() {
  TallyRecord record;
  std::string("12-22-2026").copy(record.startDate.data(), 10);
  record.callCount[1] = 1;
  record.callCount[2] = -2;
  record.callCount[7] = 0x01020304;
  return record;
}

TEST(Tally, RecordIsDateThenLittleEndianCountsFromSunday) {
  const RecordBytes bytes = encodeRecord(sampleRecord());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), SampleBytes);
  RecordBytes raw;
  SampleBytes.copy(reinterpret_cast<char*>(raw.data()), raw.size());
  const TallyRecord back = decodeRecord(raw);
  EXPECT_EQ(back.callCount, sampleRecord().callCount);
  EXPECT_EQ(back.startDate, sampleRecord().startDate);
}

TEST(Tally, MissingFileIsCreatedEmptyAndReadsAsZero) {
  const ScratchDir dir;
  TallyFile tally = openTally();
  EXPECT_EQ(readFile("wktally.dat"), "");
  // Starts from nonzero values, so the zeros checked below must come from the read.
  TallyRecord record = sampleRecord();
  readTally(tally, record);
  EXPECT_EQ(record.callCount, TallyRecord{}.callCount);
  EXPECT_EQ(record.startDate, TallyRecord{}.startDate);
}

TEST(Tally, ShortFileReadsZeroPaddedAndGrowsToOneRecord) {
  const ScratchDir dir;
  writeFile("wktally.dat", SampleBytes.substr(0, 12));
  TallyFile tally = openTally();
  TallyRecord record;
  readTally(tally, record);
  EXPECT_EQ(record.callCount[1], 1);  // the first two bytes of Sunday's count were there
  EXPECT_EQ(record.callCount[2], 0);
  writeTally(tally, record);
  // The 12 bytes there plus 26 zeros make the 38 of one record.
  EXPECT_EQ(readFile("wktally.dat"), SampleBytes.substr(0, 12) + std::string(26, '\0'));
}

TEST(Tally, BytesPastTheRecordAreNeverTouched) {
  const ScratchDir dir;
  const std::string tail = "\x1a trailing bytes from an older program";
  writeFile("wktally.dat", std::string(38, '\0') + tail);
  {
    // This handle must close before resetTally opens the file again: the lock belongs to the open
    // file, not the process, so the second open would wait 10 seconds and fail.
    TallyFile tally = openTally();
    writeTally(tally, sampleRecord());
  }
  EXPECT_EQ(readFile("wktally.dat"), SampleBytes + tail);
  resetTally("01-15-1994");
  const std::string ones = std::string("\x01\0\0\0", 4);
  std::string expected = "01-15-1994";
  for (int i = 0; i < 7; ++i) expected += ones;
  EXPECT_EQ(readFile("wktally.dat"), expected + tail);
}

TEST(Tally, DateTextIsCutOrPaddedToTenCharacters) {
  const ScratchDir dir;
  resetTally("1-2-3");
  // Five characters of text, then five blanks, so no byte of the field is left unset.
  EXPECT_EQ(readFile("wktally.dat").substr(0, 10), "1-2-3     ");
  resetTally("12-22-2026-extra");
  EXPECT_EQ(readFile("wktally.dat").substr(0, 10), "12-22-2026");
}

TEST(Tally, DirectoryInPlaceOfTheFileIsAnAccessError) {
  const ScratchDir dir;
  // Opening a directory for writing fails with EISDIR, though a read-only open would succeed;
  // refusesAccess does not list EISDIR, so no narrower mode is tried.
  mkdir("wktally.dat", 0755);
  expectFailure([] { openTally(); }, AccessError, Step::OpenTally);
}

}  // namespace
}  // namespace wktally
