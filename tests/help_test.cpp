// Runs the built wktally binary for help and version: the texts a sysop reads, byte for byte, and
// what it says when they cannot be written; and the options it does not know, refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/program.h"

namespace {

using namespace wktally_test;

const std::string kHelp =
    "Usage: wktally BASE | RESET | --help | --version\n"
    "Count one call against today's weekday in wktally.dat in the working\n"
    "directory, then rewrite the bulletins BASE.ANS (ANSI colour) and BASE.ASC\n"
    "(plain) that chart the calls of each weekday as bars, and pause one second\n"
    "(a key cuts it short).\n"
    "\n"
    "  BASE           the bulletins' path and name without extension, such as\n"
    "                   /srv/bbs/text/weekly; names are matched ignoring case\n"
    "  RESET          (in any letter case) restart the tally at today's date with\n"
    "                   every count at 1; no call is counted\n"
    "  -h, --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "-h, --help, --version and RESET work only as the whole command line. Any\n"
    "other argument that begins with - (such as -v or --HELP) is refused and\n"
    "counts nothing: a BASE that begins with - is written ./-NAME.\n"
    "\n"
    "Exit status:\n"
    " 0  if OK,\n"
    " 1  if the run failed and said why, or if this text could not be written,\n"
    " 2  if an option was not known.\n"
    "\n"
    "Full documentation: man wktally\n";

const std::string kVersion =
    "wktally 1.0\n"
    "Copyright (C) 2026 The wktally developers\n"
    "License ISC: ISC license <https://opensource.org/license/isc-license-txt>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

struct RequestCase {
  const char* word;
  const std::string* text;
};
const RequestCase kRequests[] = {{"--help", &kHelp}, {"-h", &kHelp}, {"--version", &kVersion}};

// Standard output is /dev/full (every write fails with ENOSPC); standard error is kept.
RunOptions onto_full_device() {
  RunOptions options;
  options.keep_errors = true;
  options.before_exec = [] {
    const int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, 1) < 0) _exit(125);
    close(full);
  };
  return options;
}

TEST(Requests, HelpAndVersionPrintTheirTextsAndNothingElse) {
  for (const RequestCase& c : kRequests) {
    TempDir dir;
    RunOptions options;
    options.keep_errors = true;  // checked too: nothing goes there
    const Result r = run({c.word}, dir.path(), options);
    EXPECT_EQ(r.code, 0) << c.word;
    EXPECT_TRUE(same_bytes(r.out, *c.text)) << c.word;
    EXPECT_EQ(r.errors, "") << c.word;
    EXPECT_TRUE(entries(dir.path()).empty()) << c.word;
  }
}

TEST(Requests, TextsOntoAFullDeviceSaySoAndExit1) {
  for (const RequestCase& c : kRequests) {
    TempDir dir;
    const Result r = run({c.word}, dir.path(), onto_full_device());
    EXPECT_EQ(r.code, 1) << c.word;
    EXPECT_EQ(r.errors, "wktally: write error: No space left on device\n") << c.word;
    EXPECT_TRUE(entries(dir.path()).empty()) << c.word;
  }
}

// An option the program does not know: refused with the usage on standard error and exit status
// 2, before the banner, so the tally stays byte for byte as it was and no file is made.
struct UnknownCase {
  const char* name;
  std::vector<std::string> args;
  const char* word;  // the option the refusal names
};
void PrintTo(const UnknownCase& c, std::ostream* os) {
  *os << c.name;
}

class UnknownOption : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownOption, IsRefusedAndCountsNothing) {
  const UnknownCase& c = GetParam();
  TempDir dir;
  const std::string tally = record(kSampleDate, kSome);
  write_bytes(dir / "wktally.dat", tally);
  const auto before = listing(dir.path());
  RunOptions options;
  options.keep_errors = true;

  const Result r = run(c.args, dir.path(), options);

  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.errors, "wktally: unknown option " + std::string(c.word) +
                          " (a base that begins with - is written ./" + c.word +
                          ")\nUsage: wktally BASE | RESET | --help | --version\n"
                          "Try 'wktally --help' for more information.\n");
  EXPECT_EQ(r.out, "") << "no banner, no report";
  EXPECT_TRUE(same_bytes(read_bytes(dir / "wktally.dat"), tally));
  EXPECT_EQ(listing(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Words, UnknownOption,
    ::testing::Values(UnknownCase{"short_v", {"-v"}, "-v"}, UnknownCase{"short_x", {"-x"}, "-x"},
                      UnknownCase{"verbose", {"--verbose"}, "--verbose"},
                      UnknownCase{"frobnicate", {"--frobnicate"}, "--frobnicate"},
                      UnknownCase{"capital_help", {"--HELP"}, "--HELP"},
                      UnknownCase{"help_and_more", {"-h", "x"}, "-h"},
                      UnknownCase{"blank_before_help", {" --help"}, "--help"},
                      UnknownCase{"after_the_base", {"weekly", "-v"}, "-v"},
                      UnknownCase{"after_reset", {"RESET", "-x"}, "-x"},
                      UnknownCase{"dash_alone", {"-"}, "-"}),
    case_name);

// With no tally there, the refused run creates none either.
TEST(UnknownOption, MakesNoTally) {
  TempDir dir;
  EXPECT_EQ(run({"-V"}, dir.path()).code, 2);
  EXPECT_TRUE(entries(dir.path()).empty());
}

}  // namespace
