// Unit tests of the chart: both bulletins' layout and colours, the bars' scaling and rounding, the
// numbers' signs, and the bars that cannot be scaled.
#include "bulletin/chart.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/unit.h"

namespace wktally {
namespace {

using wktally_test::Counts;
using wktally_test::expectFailure;
using wktally_test::recordOf;

// Compared with the ANSI bulletin's credit line only; the plain layout test spells the same text
// out, so a change to CreditLine has to be made in both places.
const std::string Credit = "WKTALLY 1.0 - Calls by Day of the Week";

// Splits `text` at each CR LF and drops the pair. Bytes after the last pair fail the test but are
// left out of the result, so callers still get the complete lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "text after the last CR LF";
  return lines;
}

// Returns the blocks of each day's bar in the plain bulletin, Monday first.
std::vector<std::size_t> barsOf(const std::string& plain) {
  const std::vector<std::string> lines = linesOf(plain);
  std::vector<std::size_t> bars;
  for (std::size_t line = 5; line < 19; line += 2) bars.push_back(lines.at(line).size() - 11);
  return bars;
}

// Returns `ansi` without its ESC [ ... m colour sequences. A sequence that is not one (an ESC
// without "[", digits and semicolons, then "m") fails the test and ends the text there.
std::string withoutColours(const std::string& ansi) {
  std::string plain;
  for (std::size_t i = 0; i < ansi.size(); ++i) {
    if (ansi[i] != '\x1b') {
      plain += ansi[i];
      continue;
    }
    // The search starts past ESC and "[", and its result is tested against npos before it is used
    // as an index.
    const std::size_t end = ansi.find_first_not_of("0123456789;", i + 2);
    if (ansi.compare(i, 2, "\x1b[") != 0 || end == std::string::npos || ansi[end] != 'm') {
      ADD_FAILURE() << "not a colour sequence at byte " << i;
      break;
    }
    // Leaves `i` on the "m"; the loop's own step then moves past it.
    i = end;
  }
  return plain;
}

TEST(Chart, PlainBulletinLayout) {
  // Sunday 0, Monday 5, Tuesday 10: the busiest day fills the chart, Monday gets half of it.
  const TallyRecord record = recordOf("01-15-1994", {0, 5, 10, 0, 0, 0, 0});
  const std::string lead = "          \xB3";
  // A hex escape takes in every hex digit after it; "L" is not one, so this is the byte 1 followed
  // by a letter.
  std::string expected = "\x01L\r\n";
  expected += "                  Daily BBS Usage Statistics Starting 01-15-1994\r\n";
  expected += "\r\n";
  expected += "          \xDA" + std::string(68, '\xC1') + "\r\n";
  expected += lead + " 5 Monday Calls\r\n";
  // 68 * 5 / 10 = 34 blocks.
  expected += "Monday    \xB3" + std::string(34, '\xDB') + "\r\n";
  expected += lead + " 10 Tuesday Calls\r\n";
  expected += "Tuesday   \xB3" + std::string(68, '\xDB') + "\r\n";
  expected += lead + " 0 Wednesday Calls\r\nWednesday \xB3\r\n";
  expected += lead + " 0 Thursday Calls\r\nThursday  \xB3\r\n";
  expected += lead + " 0 Friday Calls\r\nFriday    \xB3\r\n";
  expected += lead + " 0 Saturday Calls\r\nSaturday  \xB3\r\n";
  expected += lead + " 0 Sunday Calls\r\nSunday    \xB3\r\n";
  expected += "\r\n";
  expected += "     WKTALLY 1.0 - Calls by Day of the Week\r\n";
  expected += "\x01P\r\n";
  EXPECT_EQ(bulletinText(record, false), expected);
}

TEST(Chart, AnsiBulletinColoursEveryPiece) {
  const TallyRecord record = recordOf("01-15-1994", {0, 5, 10, 0, 0, 0, 0});
  const std::string ansi = bulletinText(record, true);
  const std::vector<std::string> lines = linesOf(ansi);
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], "\x01L");
  EXPECT_EQ(lines[1], "\x1b[1;31;40m" + std::string(18, ' ') +
                          "Daily BBS Usage Statistics Starting 01-15-1994");
  EXPECT_EQ(lines[3], "\x1b[1;30;40m          \xDA" + std::string(68, '\xC1'));
  EXPECT_EQ(lines[4], "\x1b[1;30;40m          \xB3\x1b[1;37;40m 5\x1b[1;30;40m Monday Calls");
  std::string monday = "\x1b[1;33;40mMonday    \x1b[1;30;40m\xB3";
  // The colour is written again before every block, not once for the bar.
  for (int i = 0; i < 34; ++i) monday += "\x1b[1;36;40m\xDB";
  EXPECT_EQ(lines[5], monday);
  EXPECT_EQ(lines[19], "\x1b[0;37;40m     " + Credit);
  EXPECT_EQ(lines[20], "\x01P");
  // Covers the lines not compared one by one above: apart from colours, both bulletins must match
  // byte for byte.
  EXPECT_EQ(withoutColours(ansi), bulletinText(record, false));
}

// Negative counts divide to positive lengths: with a maximum of -1, a count of -10 gives 680
// blocks, well past the chart's 68. With a maximum of 3, -5 gives -113, and the drawing loop never
// runs.
TEST(Chart, BarsScaleToTheBusiestDayRoundingHalvesUp) {
  const struct {
    Counts counts;                  // Sunday first
    std::vector<std::size_t> bars;  // Monday first
  } cases[] = {
      {{0, 10, 5, 0, 0, 0, 0}, {68, 34, 0, 0, 0, 0, 0}},
      {{136, 1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 68}},                // 0.5 rounds up
      {{137, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 68}},                // 0.496 does not
      {{-1, -10, -3, -1, -1, -1, -1}, {680, 204, 68, 68, 68, 68, 68}},  // negative counts
      {{0, 0, 3, 0, 0, 0, -5}, {0, 68, 0, 0, 0, 0, 0}},  // a negative bar draws nothing
  };
  for (const auto& c : cases) {
    const std::string plain = bulletinText(recordOf("01-01-2000", c.counts), false);
    EXPECT_EQ(barsOf(plain), c.bars);
    // A bar line is written whole, however long it grows.
    EXPECT_EQ(linesOf(bulletinText(recordOf("01-01-2000", c.counts), true)).size(), 21u);
  }
}

// Captions are on even lines, Monday on 4 and Sunday on 16.
TEST(Chart, NumbersCarryABlankOrAMinus) {
  const std::string plain =
      bulletinText(recordOf("01-01-2000", {7, -3, 2147483647, 0, 0, 0, 0}), false);
  const std::vector<std::string> lines = linesOf(plain);
  EXPECT_EQ(lines[4], "          \xB3-3 Monday Calls");
  EXPECT_EQ(lines[6], "          \xB3 2147483647 Tuesday Calls");
  EXPECT_EQ(lines[16], "          \xB3 7 Sunday Calls");
}

// The date is copied by size, so zero bytes do not end it. Sunday's one call keeps the maximum
// above zero; with all counts zero the bars would fail first.
TEST(Chart, NeverResetRecordShowsItsTenZeroBytes) {
  const std::string plain =
      bulletinText(recordOf(std::string(10, '\0'), {1, 0, 0, 0, 0, 0, 0}), false);
  EXPECT_EQ(linesOf(plain)[1],
            std::string(18, ' ') + "Daily BBS Usage Statistics Starting " + std::string(10, '\0'));
}

// The limit is that of a 16-bit signed number: 482 * 68 = 32776 is over 32767, while 481 * 68 =
// 32708 still fits. With a maximum of zero, the count decides the message.
TEST(Chart, BarsThatCannotBeScaledFail) {
  const struct {
    std::int32_t count;
    double maximum;
    const char* message;
  } cases[] = {
      {1, 0, DivisionByZero}, {-1, 0, DivisionByZero},  {0, 0, Overflow},
      {-482, -1, Overflow},   {-1000000, -1, Overflow},
  };
  for (const auto& c : cases) {
    expectFailure([&] { barLength(c.count, c.maximum); }, c.message, Step::ScaleBar,
                  std::to_string(c.count) + "/" + std::to_string(c.maximum));
  }
  EXPECT_EQ(barLength(-481, -1), 32708);
  // 6.8 + 0.5 = 7.3, cut down to 7.
  EXPECT_EQ(barLength(-1, -10), 7);
}

// The search starts from Sunday's count, not from zero, so a week of negative counts yields the
// one nearest zero.
TEST(Chart, MaximumIsTheLargestCount) {
  EXPECT_EQ(maximumCount(recordOf("", {-4, -9, -2, -7, -3, -8, -5})), -2);
  EXPECT_EQ(maximumCount(recordOf("", {3, 1, 4, 1, 5, 9, 2})), 9);
}

}  // namespace
}  // namespace wktally
