// The tally file: one 38-byte record of calls per weekday since a start date.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace wktally {

// Day of the week, 1 = Sunday ... 7 = Saturday; indexes TallyRecord::callCount.
using Weekday = int;
inline constexpr Weekday Sunday = 1;
inline constexpr Weekday Saturday = 7;

// The record as the run holds it. callCount[0] is unused so that callCount[Weekday] reads as it
// means.
struct TallyRecord {
  std::array<char, 10> startDate{};  // MM-DD-YYYY of the last reset; ten zero bytes if never reset
  std::array<std::int32_t, 8> callCount{};
};

inline constexpr std::size_t RecordSize = 38;
inline constexpr const char* TallyFileName = "wktally.dat";
using RecordBytes = std::array<unsigned char, RecordSize>;

// Returns the record laid out as the file holds it: date, then seven little-endian counts from
// Sunday.
RecordBytes encodeRecord(const TallyRecord& record);

// Returns the record held by the file's first 38 bytes.
TallyRecord decodeRecord(const RecordBytes& bytes);

// The open tally file. Closing it (at the end of the run, on every path) also drops its lock.
struct TallyFile {
  int fd = -1;
  int writeRefusal = 0;  // why the file could not be opened for writing, when it could not

  TallyFile() = default;
  TallyFile(const TallyFile&) = delete;
  TallyFile& operator=(const TallyFile&) = delete;
  TallyFile(TallyFile&& other) noexcept;
  ~TallyFile();
};

// Opens (creating when missing) the tally file in the working directory, read-write when the system
// allows, else write-only or read-only, and waits up to 10 seconds for the run's exclusive lock on
// it.
TallyFile openTally();

// Fills `record` from the file's first 38 bytes; bytes past the end of a short file read as zero.
void readTally(const TallyFile& tally, TallyRecord& record);

// Writes `record` as the file's first 38 bytes, leaving any later bytes as they are.
void writeTally(const TallyFile& tally, const TallyRecord& record);

// Lets other runs at the tally file while this one goes on with what does not touch files.
void unlockTally(const TallyFile& tally);

// Restarts the tally: start date `dateText`, every count 1. Opens, locks, writes and closes the
// file.
void resetTally(const std::string& dateText);

}  // namespace wktally
