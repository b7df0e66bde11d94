// The 38-byte tally record as the file holds it (ten bytes of date, then seven little-endian
// 32-bit counts from Sunday), built and read independently of the program, and the sample
// records the tests share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace wktally_test {

// A day's count, Sunday first, as stored in the tally file. Indexed by an int weekday (0 =
// Sunday) as well as by a size, so that the tests need no casts.
struct Counts : std::array<int32_t, 7> {
  using std::array<int32_t, 7>::operator[];
  int32_t& operator[](int day) { return at(static_cast<std::size_t>(day)); }
  const int32_t& operator[](int day) const { return at(static_cast<std::size_t>(day)); }
};

// The offset in a record of byte `i` of `day`'s count.
inline std::size_t count_offset(int day, int i) {
  return static_cast<std::size_t>(10 + 4 * day + i);
}

inline int32_t count_at(const std::string& rec, int day) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(rec.at(count_offset(day, i)));
  return static_cast<int32_t>(v);
}

inline void put_count(std::string& rec, int day, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i)
    rec.at(count_offset(day, i)) = static_cast<char>((v >> (8 * i)) & 0xff);
}

// An empty date stands for a record that was never reset (ten zero bytes).
inline std::string record(const std::string& date, const Counts& counts) {
  std::string rec = date.empty() ? std::string(10, '\0') : date;
  rec.resize(38, '\0');
  for (int day = 0; day < 7; ++day) put_count(rec, day, counts[day]);
  return rec;
}

inline Counts counts_of(const std::string& rec) {
  Counts c{};
  for (int day = 0; day < 7; ++day) c[day] = count_at(rec, day);
  return c;
}

// The calls of all seven days of a record together, whatever the day; -1 for a record cut short.
inline int64_t calls_in(const std::string& rec) {
  if (rec.size() < 38) return -1;
  int64_t sum = 0;
  for (int day = 0; day < 7; ++day) sum += count_at(rec, day);
  return sum;
}

// ---------------------------------------------------------------------------------------------
// Samples.

// Small counts, each day different: a record to count into or to keep.
inline const Counts kSome = {1, 2, 3, 4, 5, 6, 7};

// A record whose bytes show the layout: a negative count, and a count whose four bytes differ.
// 12-22-2026, Sunday 1, Monday -2, Saturday 0x01020304, the other days 0.
inline const std::string kSampleDate = "12-22-2026";
inline const Counts kSampleCounts = {1, -2, 0, 0, 0, 0, 0x01020304};
inline const std::string kSampleBytes = kSampleDate + std::string("\x01\0\0\0", 4) +
                                        "\xfe\xff\xff\xff" + std::string(16, '\0') +
                                        "\x04\x03\x02\x01";

}  // namespace wktally_test
