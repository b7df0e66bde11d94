// Unit tests of the console: wrapping and scrolling, the control sequences on a terminal, and plain
// text with CR LF when redirected.
#include "run/console.h"

#include <gtest/gtest.h>

namespace wktally {
namespace {

// A console drawn on a terminal, whose output is kept in `pending` instead of being written.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): row then column, as moveTo takes them
Console terminalAt(int row, int column) {
  Console console;
  console.fd = -1;
  console.terminal = true;
  console.row = row;
  console.column = column;
  return console;
}

TEST(Console, TextThatDoesNotFitStartsOnTheNextRow) {
  Console console = terminalAt(5, 70);
  write(console, std::string(12, 'x'));  // 11 cells are left in the row
  EXPECT_EQ(console.pending, "\r\n" + std::string(12, 'x'));
  EXPECT_EQ(console.row, 6);
  EXPECT_EQ(console.column, 13);

  Console exact = terminalAt(5, 70);
  write(exact, std::string(11, 'x'));  // fits exactly: stays, cursor past column 80
  EXPECT_EQ(exact.pending, std::string(11, 'x'));
  EXPECT_EQ(exact.row, 5);
  EXPECT_EQ(exact.column, 81);
}

TEST(Console, TextLongerThanARowWrapsFromColumnOne) {
  Console console = terminalAt(1, 1);
  write(console, std::string(100, 'x'));
  EXPECT_EQ(console.pending, std::string(80, 'x') + "\r\n" + std::string(20, 'x'));
  EXPECT_EQ(console.row, 2);
  EXPECT_EQ(console.column, 21);
}

TEST(Console, LineEndsScrollRowsUpToTwentyFourButNotTwentyFive) {
  Console bottom = terminalAt(24, 1);
  writeLine(bottom, "a");
  EXPECT_EQ(bottom.row, 24);  // the rows above moved up; the cursor stays on the last scrolling row
  EXPECT_EQ(bottom.column, 1);

  Console last = terminalAt(25, 1);
  writeLine(last, "a");
  EXPECT_EQ(last.row, 25);

  Console middle = terminalAt(23, 60);
  writeLine(middle, "DONE!");
  EXPECT_EQ(middle.row, 24);
  EXPECT_EQ(middle.column, 1);
}

TEST(Console, ColoursCursorAndClearingUseControlSequences) {
  Console console = terminalAt(3, 3);
  setColor(console, 14, 0);
  setColor(console, 1);  // foreground only: the background stays
  setColor(console, 8, 4);
  moveTo(console, 23, 30);
  clearScreen(console);
  EXPECT_EQ(console.pending,
            "\x1b[0;93;40m"
            "\x1b[0;34;40m"
            "\x1b[0;90;41m"
            "\x1b[23;30H"
            "\x1b[0;90;41m\x1b[2J\x1b[H");
  EXPECT_EQ(console.row, 1);
  EXPECT_EQ(console.column, 1);
}

TEST(Console, RedirectedOutputIsPlainTextWithCrLf) {
  Console console;
  console.fd = -1;
  clearScreen(console);
  setColor(console, 13, 0);
  moveTo(console, 23, 30);
  write(console, std::string(100, 'x'));
  writeLine(console, "DONE!");
  EXPECT_EQ(console.pending, std::string(100, 'x') + "DONE!\r\n");
}

}  // namespace
}  // namespace wktally
