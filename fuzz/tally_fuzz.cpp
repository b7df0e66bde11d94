// Fuzz target for the parts of a run that work on bytes alone: the tally record, the command tail,
// the weekday reckoning, counting a call and the two bulletins. Nothing here touches the file
// system.
//
// Input: the first 38 bytes are a tally record (a shorter input reads zero-padded, as a short tally
// file does); bytes 0-3 also pick a date to count a call on; everything after byte 38 is a command
// tail.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "bulletin/chart.h"
#include "run/command.h"
#include "run/failure.h"
#include "tally/tally.h"
#include "tally/weekday.h"

namespace {

// Stops the run with a message when an invariant does not hold; works in every build type.
#define CHECK(condition)                                                                 \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// Days from 1 March of year 0 in the proleptic Gregorian calendar, counted without floating point.
// A day past the end of its month runs on into the next, as it does in the reckoning under test.
long long daysFromEpoch(int month, int day, int year) {
  const long long y = month <= 2 ? year - 1 : year;
  const long long shiftedMonth = month <= 2 ? month + 9 : month - 3;  // March = 0
  const long long dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
  return 365 * y + y / 4 - y / 100 + y / 400 + dayOfYear;
}

// 1 March of year 0 was a Wednesday, three days after Sunday.
wktally::Weekday referenceWeekday(int month, int day, int year) {
  return wktally::Week[std::size_t((daysFromEpoch(month, day, year) + 3) % 7)];
}

void checkArgument(const std::string& tail) {
  const wktally::Argument argument = wktally::takeArgument(tail);
  CHECK(argument.overlong == (tail.size() > wktally::MaxTailLength));
  CHECK(argument.typed.empty() || argument.typed[0] != ' ');
  const std::size_t dropped = tail.size() - argument.typed.size();
  CHECK(tail.size() >= argument.typed.size());
  CHECK(tail.compare(dropped, std::string::npos, argument.typed) == 0);
  CHECK(tail.find_first_not_of(' ') >= dropped);
  CHECK(argument.upperCased.size() == argument.typed.size());
  for (std::size_t i = 0; i < argument.upperCased.size(); ++i) {
    const char typed = argument.typed[i];
    const char expected = typed >= 'a' && typed <= 'z' ? char(typed - 'a' + 'A') : typed;
    CHECK(argument.upperCased[i] == expected);
  }
}

void checkCall(const wktally::TallyRecord& record, const unsigned char* bytes) {
  const int month = bytes[0] % 12 + 1;
  const int day = bytes[1] % 31 + 1;
  const int year = 1583 + (bytes[2] | bytes[3] << 8) % (9999 - 1583 + 1);
  const wktally::Weekday weekday = wktally::weekdayOf({month, day, year});
  CHECK(weekday >= wktally::Weekday::Sunday && weekday <= wktally::Weekday::Saturday);
  CHECK(weekday == referenceWeekday(month, day, year));

  wktally::TallyRecord counted = record;
  try {
    wktally::addCall(counted, weekday);
    CHECK(wktally::callsOn(record, weekday) != std::numeric_limits<std::int32_t>::max());
    CHECK(wktally::callsOn(counted, weekday) == wktally::callsOn(record, weekday) + 1);
  } catch (const wktally::Failure& failure) {
    CHECK(wktally::callsOn(record, weekday) == std::numeric_limits<std::int32_t>::max());
    CHECK(std::strcmp(failure.message, wktally::Overflow) == 0);
    CHECK(failure.step == wktally::Step::CountCall);
    CHECK(wktally::callsOn(counted, weekday) == wktally::callsOn(record, weekday));
  }
  for (const wktally::Weekday other : wktally::Week) {
    if (other != weekday)
      CHECK(wktally::callsOn(counted, other) == wktally::callsOn(record, other));
  }
  CHECK(counted.startDate == record.startDate);
}

// Returns the bulletin with its ten date bytes (taken as stored, so they may hold anything)
// blanked.
std::string withoutDate(std::string text, std::size_t dateOffset,
                        const wktally::TallyRecord& record) {
  CHECK(text.size() >= dateOffset + record.startDate.size());
  CHECK(text.compare(dateOffset, record.startDate.size(), record.startDate.data(),
                     record.startDate.size()) == 0);
  text.replace(dateOffset, record.startDate.size(), record.startDate.size(), '.');
  return text;
}

// Returns `text` with each colour sequence (ESC, "[", digits and semicolons, "m") taken out.
std::string withoutColors(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      plain += text[i];
      continue;
    }
    CHECK(i + 1 < text.size() && text[i + 1] == '[');
    std::size_t end = i + 2;
    while (end < text.size() && (std::isdigit((unsigned char)text[end]) || text[end] == ';')) ++end;
    CHECK(end < text.size() && text[end] == 'm');
    i = end;
  }
  return plain;
}

bool startsWith(const std::string& text, const char* start) {
  return text.rfind(start, 0) == 0;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::size_t countOf(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

void checkBulletins(const wktally::TallyRecord& record) {
  std::string ansi, plain;
  const char* ansiFailure = nullptr;
  const char* plainFailure = nullptr;
  try {
    ansi = wktally::bulletinText(record, true);
  } catch (const wktally::Failure& failure) {
    CHECK(failure.step == wktally::Step::ScaleBar);
    ansiFailure = failure.message;
  }
  try {
    plain = wktally::bulletinText(record, false);
  } catch (const wktally::Failure& failure) {
    CHECK(failure.step == wktally::Step::ScaleBar);
    plainFailure = failure.message;
  }
  // Both bulletins scale the same bars, so they fail alike or not at all.
  CHECK((ansiFailure == nullptr) == (plainFailure == nullptr));
  bool anyNegative = false;
  bool anyPositive = false;
  for (const wktally::Weekday day : wktally::Week) {
    anyNegative = anyNegative || wktally::callsOn(record, day) < 0;
    anyPositive = anyPositive || wktally::callsOn(record, day) > 0;
  }
  if (ansiFailure != nullptr) {
    CHECK(std::strcmp(ansiFailure, plainFailure) == 0);
    CHECK(std::strcmp(ansiFailure, wktally::DivisionByZero) == 0 ||
          std::strcmp(ansiFailure, wktally::Overflow) == 0);
    // Counts a run can reach (none negative, one at least 1) always scale.
    CHECK(anyNegative || !anyPositive);
    return;
  }

  // The date sits right after the title text, which follows the clear-screen line (and the title
  // colour).
  const std::size_t titleEnd = 4 + 54;
  const std::string ansiText = withoutDate(ansi, titleEnd + std::strlen("\x1b[1;31;40m"), record);
  const std::string plainText = withoutDate(plain, titleEnd, record);
  for (const std::string* text : {&ansiText, &plainText}) {
    CHECK(startsWith(*text, "\x01L\r\n"));
    CHECK(endsWith(*text, "\x01P\r\n"));
  }
  CHECK(plainText.find('\x1b') == std::string::npos);
  CHECK(countOf(plainText, "\r\n") == 21);
  CHECK(withoutColors(ansiText) == plainText);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wktally::RecordBytes bytes{};
  std::memcpy(bytes.data(), data, size < bytes.size() ? size : bytes.size());
  const wktally::TallyRecord record = wktally::decodeRecord(bytes);
  CHECK(wktally::encodeRecord(record) == bytes);

  const std::string tail =
      size > bytes.size()
          ? std::string(reinterpret_cast<const char*>(data) + bytes.size(), size - bytes.size())
          : std::string();
  checkArgument(tail);
  checkCall(record, bytes.data());
  checkBulletins(record);
  return 0;
}
