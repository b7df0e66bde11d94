#include "run/command.h"

#include <gtest/gtest.h>

namespace wktally {
namespace {

TEST(Run, CommandTailJoinsArgumentsWithSingleBlanks) {
  const char* argv[] = {"wktally", "a", "", "b c"};
  EXPECT_EQ(commandTail(4, argv), "a  b c");
  EXPECT_EQ(commandTail(1, argv), "");
}

TEST(Run, ArgumentDropsLeadingBlanksAndUpperCasesAToZ) {
  const struct {
    const char* tail;
    const char* typed;
    const char* name;
  } cases[] = {
      {"reset", "reset", "RESET"},
      {"   /srv/Bbs/weekly ", "/srv/Bbs/weekly ", "/SRV/BBS/WEEKLY "},
      {"\treset", "\treset", "\tRESET"},  // a tab is not a blank here
      {"caf\xe9", "caf\xe9", "CAF\xe9"},  // bytes beyond ASCII are left alone
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    const Argument argument = takeArgument(c.tail);
    EXPECT_EQ(argument.typed, c.typed);
    EXPECT_EQ(argument.name, c.name);
    EXPECT_FALSE(argument.overlong);
  }
}

TEST(Run, TailLongerThan126IsOverlong) {
  EXPECT_FALSE(takeArgument(std::string(126, 'a')).overlong);
  EXPECT_TRUE(takeArgument(std::string(127, 'a')).overlong);
}

TEST(Run, CreditLineFitsTheBulletinsRow) {
  EXPECT_LE(std::string(CreditLine).size() + 5, 80u);
}

}  // namespace
}  // namespace wktally
