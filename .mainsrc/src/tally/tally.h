// The tally's record: the calls per weekday since a start date, and its 38 bytes in the file.
// Pure: no file, terminal or signal call (the file itself is tally_file.h's).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace wktally {

// Day of the week, numbered as the record numbers its counts: 1 = Sunday ... 7 = Saturday. A type
// of its own, so that a day is never taken for a count or a count for a day.
enum class Weekday : int { Sunday = 1, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };

// The days of the week, Sunday first, as the record holds their counts.
inline constexpr std::array<Weekday, 7> Week = {
    Weekday::Sunday,   Weekday::Monday, Weekday::Tuesday, Weekday::Wednesday,
    Weekday::Thursday, Weekday::Friday, Weekday::Saturday};

// The record as the run holds it. callCount[0] is unused so that callCount[number of the day]
// reads as it means.
struct TallyRecord {
  std::array<char, 10> startDate{};  // MM-DD-YYYY of the last reset; ten zero bytes if never reset
  std::array<std::int32_t, 8> callCount{};
};

// Returns the count of `day` in `record`.
inline std::int32_t& callsOn(TallyRecord& record, Weekday day) {
  return record.callCount[static_cast<std::size_t>(day)];
}
inline std::int32_t callsOn(const TallyRecord& record, Weekday day) {
  return record.callCount[static_cast<std::size_t>(day)];
}

inline constexpr std::size_t RecordSize = 38;
inline constexpr const char* TallyFileName = "wktally.dat";
using RecordBytes = std::array<unsigned char, RecordSize>;

// Returns the record laid out as the file holds it: date, then seven little-endian counts from
// Sunday.
RecordBytes encodeRecord(const TallyRecord& record);

// Returns the record held by the file's first 38 bytes.
TallyRecord decodeRecord(const RecordBytes& bytes);

// Adds one call to `day` of `record`. Throws "Overflow" rather than wrap a count past 2147483647.
void addCall(TallyRecord& record, Weekday day);

}  // namespace wktally
