#include "run/run.h"

#include <algorithm>

#include "bulletin/bulletin.h"
#include "tally/tally.h"
#include "tally/weekday.h"

namespace wktally {

namespace {

const std::string BannerRule(76, '-');
constexpr const char* ResetCommand = "RESET";

// Console colours of the banner.
constexpr int RuleColor = 8;
constexpr int CreditColor = 13;
constexpr int Black = 0;

}  // namespace

std::string commandTail(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

Argument takeArgument(const std::string& tail) {
  Argument argument;
  argument.overlong = tail.size() > MaxTailLength;
  argument.typed = tail.substr(std::min(tail.find_first_not_of(' '), tail.size()));
  argument.name = argument.typed;
  for (char& c : argument.name) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return argument;
}

void runProgram(Console& console, const std::string& tail) {
  clearScreen(console);
  setColor(console, RuleColor, Black);
  writeLine(console, BannerRule);
  setColor(console, CreditColor, Black);
  writeLine(console, CreditLine);
  setColor(console, RuleColor, Black);
  writeLine(console, BannerRule);
  flush(console);  // the banner shows even while the run waits for another node's lock

  const Argument argument = takeArgument(tail);
  const std::string today = systemDateText();
  if (argument.name == ResetCommand) {
    resetTally(today);
    return;
  }
  const TallyFile tally = openTally();
  TallyRecord record;
  countToday(tally, record, today);
  writeBulletins(console, argument, CreditLine, tally, record);
}

void fatalError(Console& console, const Failure& failure) {
  writeLine(console, "");
  writeLine(console, reportLine(failure));
  if (console.terminal && console.keyboard) {
    writeLine(console, "");
    write(console, "Hit any key to return to system");
    waitForKey(console);
    writeLine(console, "");
  }
}

}  // namespace wktally
