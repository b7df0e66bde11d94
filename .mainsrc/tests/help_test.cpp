// Runs the built wktally binary for help and version: the texts a sysop reads, byte for byte, and
// what it says when they cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/program.h"

namespace {

using namespace wktally_test;

// The expected text is written out here rather than taken from the program, so a change to the
// program's help fails the test until this copy is changed too.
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
    "-h, --help and --version work only as the whole command line, spelt exactly\n"
    "so, and RESET only as the whole command line; any other command line, such\n"
    "as --HELP, -v or RESET X, is a BASE and counts a call.\n"
    "\n"
    "Exit status:\n"
    " 0  if OK,\n"
    " 1  if the run failed and said why, or if this text could not be written.\n"
    "\n"
    "Full documentation: man wktally\n";

// Must stay equal to VersionText in run/version.h, byte for byte.
const std::string kVersion =
    "wktally 1.0\n"
    "Copyright (C) 2026 The wktally developers\n"
    "License ISC: ISC license <https://opensource.org/license/isc-license-txt>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// Pairs a command-line word with the text it must print; `text` points at one of the strings
// above, so --help and -h share a single copy.
struct RequestCase {
  const char* word;
  const std::string* text;
};
const RequestCase kRequests[] = {{"--help", &kHelp}, {"-h", &kHelp}, {"--version", &kVersion}};

// Standard error joins standard output in the pipe, so the run's whole output is checked.
RunOptions errors_too() {
  RunOptions options;
  // Descriptor 1 is already the pipe here, so a stray message on standard error would show up in
  // the compared output.
  options.before_exec = [] { dup2(1, 2); };
  return options;
}

// Standard output is /dev/full (every write fails with ENOSPC); standard error is the pipe.
RunOptions onto_full_device() {
  RunOptions options;
  options.before_exec = [] {
    const int full = open("/dev/full", O_WRONLY);
    // The order matters: standard error takes over the pipe while descriptor 1 still refers to it,
    // and only then does the full device replace descriptor 1. The other way round, both would end
    // on the device and the message would be lost. Status 125 marks a failed setup, distinct from
    // the 0 and 1 the tests expect of the program.
    if (full < 0 || dup2(1, 2) < 0 || dup2(full, 1) < 0) _exit(125);
    close(full);
  };
  return options;
}

TEST(Requests, HelpAndVersionPrintTheirTextsAndNothingElse) {
  for (const RequestCase& c : kRequests) {
    // A new directory for each request, so anything found in it afterwards comes from this run.
    TempDir dir;
    const Result r = run({c.word}, dir.path(), errors_too());
    EXPECT_EQ(r.code, 0) << c.word;
    EXPECT_TRUE(same_bytes(r.out, *c.text)) << c.word;
    // An empty directory shows that no tally was created and no bulletin written: these requests
    // count no call.
    EXPECT_TRUE(entries(dir.path()).empty()) << c.word;
  }
}

TEST(Requests, TextsOntoAFullDeviceSaySoAndExit1) {
  for (const RequestCase& c : kRequests) {
    TempDir dir;
    const Result r = run({c.word}, dir.path(), onto_full_device());
    EXPECT_EQ(r.code, 1) << c.word;
    // The pipe carries standard error alone here, so the output must be exactly this one message,
    // ending in the system's text for ENOSPC.
    EXPECT_EQ(r.out, "wktally: write error: No space left on device\n") << c.word;
    EXPECT_TRUE(entries(dir.path()).empty()) << c.word;
  }
}

}  // namespace
