#include "run/command.h"

#include <gtest/gtest.h>

namespace wktally {
namespace {

TEST(Command, CommandTailJoinsArgumentsWithSingleBlanks) {
  const char* argv[] = {"wktally", "a", "", "b c"};
  EXPECT_EQ(commandTail(4, argv), "a  b c");
  EXPECT_EQ(commandTail(1, argv), "");
}

TEST(Command, ArgumentDropsLeadingBlanksAndUpperCasesAToZ) {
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

TEST(Command, TailLongerThan126IsOverlong) {
  EXPECT_FALSE(takeArgument(std::string(126, 'a')).overlong);
  EXPECT_TRUE(takeArgument(std::string(127, 'a')).overlong);
}

TEST(Command, OnlyTheExactWordsAskForHelpOrTheVersion) {
  const struct {
    const char* tail;
    Request request;
  } cases[] = {
      {"--help", Request::Help},  {"-h", Request::Help},        {"--version", Request::Version},
      {"--HELP", Request::Run},   {"-H", Request::Run},         {" --help", Request::Run},
      {"--help x", Request::Run}, {"--versions", Request::Run}, {"weekly", Request::Run},
  };
  for (const auto& c : cases) EXPECT_EQ(requestOf(c.tail), c.request) << c.tail;
}

TEST(Command, CreditLineFitsTheBulletinsRow) {
  EXPECT_LE(std::string(CreditLine).size() + 5, 80u);
}

}  // namespace
}  // namespace wktally
