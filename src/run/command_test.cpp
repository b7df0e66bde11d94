// Unit tests of the command tail: its blanks and case, its length, names no file could have, help
// and the version, and the credit line's width.
#include "run/command.h"

#include <gtest/gtest.h>

#include <vector>

#include "run/version.h"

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
    const char* upperCased;
  } cases[] = {
      {"reset", "reset", "RESET"},
      {"   /srv/Bbs/weekly ", "/srv/Bbs/weekly ", "/SRV/BBS/WEEKLY "},
      {"\treset", "\treset", "\tRESET"},     // a tab is not a blank here
      {"caf\xe9", "caf\xe9", "CAF\xe9"},     // bytes beyond ASCII are left alone
      {"`az{@AZ[", "`az{@AZ[", "`AZ{@AZ["},  // a and z themselves; the bytes around a-z stay
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    const Argument argument = takeArgument(c.tail);
    EXPECT_EQ(argument.typed, c.typed);
    EXPECT_EQ(argument.upperCased, c.upperCased);
    EXPECT_FALSE(argument.overlong);
  }
}

TEST(Command, TailLongerThan126IsOverlong) {
  EXPECT_FALSE(takeArgument(std::string(126, 'a')).overlong);
  EXPECT_TRUE(takeArgument(std::string(127, 'a')).overlong);
}

// A bulletin name is refused before any file is looked at when no file could have it.
TEST(Command, NamesNoFileCouldHaveAreBad) {
  const struct {
    std::string tail;
    bool bad;
  } cases[] = {
      {"weekly", false},
      {"/srv/bbs/text/Weekly", false},
      {"  text/weekly", false},            // leading blanks go
      {"week ly~#[]{}!", false},           // a blank and other punctuation are fine
      {"caf\xe9\xff", false},              // so are bytes beyond ASCII
      {std::string(126, 'a'), false},      // the longest tail
      {std::string(127, 'a'), true},       // a tail too long
      {"", true},                          // no name
      {"   ", true},                       // blanks only
      {"text/", true},                     // a directory, no name
      {"week*", true},                     // wildcards
      {"week?y", true},                    //
      {"\tweekly", true},                  // a tab is a control character
      {std::string("week\0ly", 7), true},  // so is a zero byte
      {"week\x1fly", true},                //
      {"week\x7f", true},                  // and DEL
  };
  for (const auto& c : cases) EXPECT_EQ(badName(takeArgument(c.tail)), c.bad) << c.tail;
}

// The requests: help and version only as the whole command line, spelt exactly so; any argument
// that begins with '-' (after leading blanks) otherwise, wherever it stands, is an option the
// program does not know; a '-' elsewhere in a word, or a word "./-V", is a base.
TEST(Command, RequestOfTheCommandLine) {
  const struct {
    std::vector<const char*> words;
    Request request;
    const char* option;  // optionWord's answer
  } cases[] = {
      {{"--help"}, Request::Help, "--help"},
      {{"-h"}, Request::Help, "-h"},
      {{"--version"}, Request::Version, "--version"},
      {{"", "--help"}, Request::Refused, "--help"},  // " --help": not the whole line
      {{"--help", "x"}, Request::Refused, "--help"},
      {{"-v"}, Request::Refused, "-v"},
      {{"--HELP"}, Request::Refused, "--HELP"},
      {{"--versions"}, Request::Refused, "--versions"},
      {{"  -x"}, Request::Refused, "-x"},  // leading blanks dropped, as from the tail
      {{"weekly", "-v"}, Request::Refused, "-v"},
      {{"RESET", "--frobnicate"}, Request::Refused, "--frobnicate"},
      {{"-"}, Request::Refused, "-"},
      {{"--", "-V"}, Request::Refused, "--"},
      {{"./-V"}, Request::Run, ""},
      {{"text/-v"}, Request::Run, ""},
      {{"week-ly", "a -b"}, Request::Run, ""},  // '-' inside a word
      {{"\t-v"}, Request::Run, ""},             // a tab is not a blank: a bad name later
      {{"weekly"}, Request::Run, ""},
      {{"RESET"}, Request::Run, ""},
      {{}, Request::Run, ""},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"wktally"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const int argc = static_cast<int>(argv.size());
    const std::string line = commandTail(argc, argv.data());
    EXPECT_EQ(requestOf(argc, argv.data()), c.request) << line;
    EXPECT_EQ(optionWord(argc, argv.data()), c.option) << line;
  }
}

// The refusal names the word, printable, shows how a base that begins with '-' is written, and
// ends with the usage line and where the help is.
TEST(Command, RefusalSaysWhatAndHow) {
  EXPECT_EQ(refusalText("-v"),
            "wktally: unknown option -v (a base that begins with - is written ./-v)\n"
            "Usage: wktally BASE | RESET | --help | --version\n"
            "Try 'wktally --help' for more information.\n");
  EXPECT_EQ(refusalText("-\x1b[2J").rfind("wktally: unknown option -\\033[2J (", 0), 0u);
}

// Help and version read as GNU programs' do: the usage line first, the version line first, and
// every line ended and shorter than 80 columns, so that nothing wraps on the console.
TEST(Command, HelpAndVersionAreInTheUsualForm) {
  const std::string help = usageText(), version = VersionText;
  EXPECT_EQ(help.rfind("Usage: wktally BASE | RESET | --help | --version\n", 0), 0u);
  EXPECT_EQ(version.rfind("wktally 1.0\nCopyright (C) ", 0), 0u);
  EXPECT_NE(version.find("\nLicense ISC: "), std::string::npos);
  for (const std::string& text : {help, version}) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
      EXPECT_LT(end - from, 80u) << text.substr(from, end - from);
    }
  }
}

TEST(Command, CreditLineFitsTheBulletinsRow) {
  EXPECT_LE(std::string(CreditLine).size() + 5, 80u);
}

}  // namespace
}  // namespace wktally
