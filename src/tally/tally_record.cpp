// The tally's record as bytes: the 38 bytes read into a TallyRecord and written back from one.
#include <cstring>
#include <limits>

#include "run/failure.h"
#include "tally/tally.h"

namespace wktally {

namespace {

// Where the record's fields sit in its 38 bytes.
constexpr std::size_t DateOffset = 0;
// The counts follow the date's ten characters directly: count i sits at 10 + 4 * i, so Tuesday (i
// = 2) starts at byte 18 and Saturday's ends the record at 10 + 7 * 4 = 38.
constexpr std::size_t CountOffset = 10;

void putLittleEndian(unsigned char* out, std::int32_t value) {
  // Shifting the unsigned pattern keeps a negative count intact: -5 is stored as FB FF FF FF.
  const auto bits = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

std::int32_t getLittleEndian(const unsigned char* in) {
  std::uint32_t bits = 0;
  // Widened before the shift, as a byte of 0x80 or more promoted to int would run into the sign
  // bit at i = 3.
  for (int i = 0; i < 4; ++i) bits |= std::uint32_t(in[i]) << (8 * i);
  return static_cast<std::int32_t>(bits);
}

}  // namespace

RecordBytes encodeRecord(const TallyRecord& record) {
  RecordBytes bytes{};
  std::memcpy(bytes.data() + DateOffset, record.startDate.data(), record.startDate.size());
  for (std::size_t i = 0; i < Week.size(); ++i) {
    putLittleEndian(bytes.data() + CountOffset + 4 * i, callsOn(record, Week[i]));
  }
  return bytes;
}

TallyRecord decodeRecord(const RecordBytes& bytes) {
  TallyRecord record;
  std::memcpy(record.startDate.data(), bytes.data() + DateOffset, record.startDate.size());
  for (std::size_t i = 0; i < Week.size(); ++i) {
    callsOn(record, Week[i]) = getLittleEndian(bytes.data() + CountOffset + 4 * i);
  }
  return record;
}

void addCall(TallyRecord& record, Weekday day) {
  // Tested before the increment, since passing 2147483647 is undefined for a signed count; a
  // negative count simply rises.
  if (callsOn(record, day) == std::numeric_limits<std::int32_t>::max()) {
    fail(Overflow, Step::CountCall, TallyFileName, "count already at its largest");
  }
  ++callsOn(record, day);
}

}  // namespace wktally
