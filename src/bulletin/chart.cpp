// The chart's arithmetic and bytes: the largest count, each weekday's bar scaled to it, and the
// lines of the ANSI and the plain bulletin joined from their fixed pieces.
#include "bulletin/chart.h"

#include <cmath>

#include "run/failure.h"
#include "run/version.h"

namespace wktally {

namespace {

// Colour sequences of the ANSI bulletin.
constexpr const char* FrameColor = "\x1b[1;30;40m";
constexpr const char* BarColor = "\x1b[1;36;40m";
constexpr const char* DayColor = "\x1b[1;33;40m";
constexpr const char* CountColor = "\x1b[1;37;40m";
constexpr const char* TitleColor = "\x1b[1;31;40m";
constexpr const char* PlainColor = "\x1b[0;37;40m";

// The board's own control codes: clear the caller's screen, and wait for the caller's key.
constexpr const char* ClearScreenCode = "\x01L";
constexpr const char* PauseCode = "\x01P";

// Code page 437 drawing bytes.
constexpr char Corner = '\xDA';
constexpr char Tick = '\xC1';
constexpr char Bar = '\xB3';
constexpr char Block = '\xDB';

constexpr const char* LineEnd = "\r\n";
const std::string TitleText = std::string(18, ' ') + "Daily BBS Usage Statistics Starting ";
const std::string Rule = std::string(10, ' ') + Corner + std::string(ChartWidth, Tick);
const std::string FrameLead = std::string(10, ' ') + Bar;
const std::string CreditLead(5, ' ');

// The chart's rows, Monday first.
struct DayRow {
  Weekday day;
  const char* label;
  const char* caption;
};
constexpr DayRow DayRows[] = {
    {Weekday::Monday, "Monday    ", " Monday Calls"},
    {Weekday::Tuesday, "Tuesday   ", " Tuesday Calls"},
    {Weekday::Wednesday, "Wednesday ", " Wednesday Calls"},
    {Weekday::Thursday, "Thursday  ", " Thursday Calls"},
    {Weekday::Friday, "Friday    ", " Friday Calls"},
    {Weekday::Saturday, "Saturday  ", " Saturday Calls"},
    {Weekday::Sunday, "Sunday    ", " Sunday Calls"},
};

// Returns a count as the bulletin writes it: a blank before a count of zero or more, "-" before a
// negative one.
std::string numberText(std::int32_t count) {
  return count >= 0 ? " " + std::to_string(count) : std::to_string(count);
}

}  // namespace

double maximumCount(const TallyRecord& record) {
  double maximum = callsOn(record, Weekday::Sunday);
  for (Weekday day : Week) {
    if (callsOn(record, day) > maximum) maximum = callsOn(record, day);
  }
  return maximum;
}

int barLength(std::int32_t count, double maximum) {
  if (maximum == 0)
    fail(count != 0 ? DivisionByZero : Overflow, Step::ScaleBar, "", "bar cannot be scaled");
  const double length = std::floor(ChartWidth * double(count) / maximum + 0.5);
  if (length < INT16_MIN || length > INT16_MAX) {
    fail(Overflow, Step::ScaleBar, "", "bar cannot be scaled");
  }
  return int(length);
}

std::string bulletinText(const TallyRecord& record, bool ansi) {
  const auto color = [ansi](const char* sequence) { return std::string(ansi ? sequence : ""); };
  const double maximum = maximumCount(record);
  std::string text;
  text.reserve(ansi ? 8192 : 2048);
  text += ClearScreenCode;
  text += LineEnd;
  text += color(TitleColor) + TitleText;
  text.append(record.startDate.data(), record.startDate.size());
  text += LineEnd;
  text += LineEnd;
  text += color(FrameColor) + Rule + LineEnd;
  for (const DayRow& row : DayRows) {
    const std::int32_t count = callsOn(record, row.day);
    text += color(FrameColor) + FrameLead + color(CountColor) + numberText(count) +
            color(FrameColor) + row.caption + LineEnd;
    text += color(DayColor) + row.label + color(FrameColor) + Bar;
    const int length = barLength(count, maximum);
    for (int i = 0; i < length; ++i) {
      text += color(BarColor);
      text += Block;
    }
    text += LineEnd;
  }
  text += LineEnd;
  text += color(PlainColor) + CreditLead + CreditLine + LineEnd;
  text += PauseCode;
  text += LineEnd;
  return text;
}

}  // namespace wktally
