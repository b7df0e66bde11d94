// Runs the built wktally binary the way a board does: a fresh working directory, stdin from
// /dev/null, stdout a pipe (or a log file), and checks the files and the output byte for byte.
#include "support/program.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace wktally_test;

// ---------------------------------------------------------------------------------------------
// Counting and resetting the tally file.

struct TallyCase {
  // Identifies the case in failure output, through PrintTo below.
  const char* name;
  // When false no file is written before the run, and `before` must be empty so that the expected
  // record starts from nothing.
  bool present;
  std::string before;
};
// googletest finds this overload by argument-dependent lookup and prints the short name for a
// failing case instead of dumping the raw bytes of the struct.
void PrintTo(const TallyCase& c, std::ostream* os) {
  *os << c.name;
}

class CountIntoTally : public ::testing::TestWithParam<TallyCase> {};

TEST_P(CountIntoTally, AddsOneToTodayAndKeepsTheRest) {
  const TallyCase& c = GetParam();
  TempDir dir;

  // The setup callback fills the directory before the program starts. The returned day is the one
  // to judge the result by, because the weekday decides which count had to go up.
  const auto [r, day] = run_today({"weekly"}, dir, [&](const Today&) {
    if (c.present) write_bytes(dir / "wktally.dat", c.before);
  });

  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  // A record is 38 bytes: ten for the date and seven four-byte counts (10 + 7 * 4). A shorter file
  // is read as if padded with NUL bytes, so the 12-byte "short" case must grow to 38 and keep its
  // first 12 bytes, apart from a change to today's count.
  std::string want = c.before.substr(0, 38);
  want.resize(38, '\0');
  put_count(want, day.weekday, count_at(want, day.weekday) + 1);
  // Bytes past the record are not the program's to drop: they must follow the updated record
  // unchanged.
  if (c.before.size() > 38) want += c.before.substr(38);
  EXPECT_TRUE(same_bytes(read_bytes(dir / "wktally.dat"), want));
}

// The strings with raw bytes carry an explicit length, because building a std::string from a plain
// literal stops at the first NUL: "extra", NUL, 0xff and " bytes" make 5 + 1 + 1 + 6 = 13. If you
// edit the text, the length has to follow.
INSTANTIATE_TEST_SUITE_P(
    Files, CountIntoTally,
    ::testing::Values(TallyCase{"missing", false, ""},
                      TallyCase{"short", true, "01-15-1994" + std::string("\x05\x01", 2)},
                      TallyCase{"longer", true,
                                kSampleBytes + std::string("extra\0\xff bytes", 13)}),
    case_name);

struct ResetCase {
  const char* name;
  std::vector<std::string> args;
  // Whether an older tally, with bytes after its record, is in place before the reset.
  bool present;
};
void PrintTo(const ResetCase& c, std::ostream* os) {
  *os << c.name;
}

class Reset : public ::testing::TestWithParam<ResetCase> {};

// Checks that a reset rewrites only the 38-byte record. The old tail must survive it, and no
// bulletins are made.
TEST_P(Reset, StoresTodayAndOnesAndShowsOnlyTheBanner) {
  const ResetCase& c = GetParam();
  TempDir dir;
  const std::string tail("\x00tail\xfe", 6);

  // The old date and the uneven counts, one zero and one negative among them, all differ from what
  // a reset stores, so a field left alone by mistake shows up.
  const auto [r, day] = run_today(c.args, dir, [&](const Today&) {
    if (c.present)
      write_bytes(dir / "wktally.dat", record("01-15-1994", {3, 9, 2, 0, -4, 5, 6}) + tail);
  });

  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(same_bytes(r.out, kBanner));
  // A reset sets the seven counts to 1, not 0. When there was no tally file, there is no tail to
  // expect and the file is exactly one record long.
  EXPECT_TRUE(same_bytes(read_bytes(dir / "wktally.dat"),
                         record(day.date, {1, 1, 1, 1, 1, 1, 1}) + (c.present ? tail : "")));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"wktally.dat"});
}

// The word matches in either case and after leading blanks. Trailing blanks or further words make
// it a bulletin name instead, which the BaseName cases cover.
INSTANTIATE_TEST_SUITE_P(Commands, Reset,
                         ::testing::Values(ResetCase{"upper", {"RESET"}, true},
                                           ResetCase{"lower", {"reset"}, true},
                                           ResetCase{"leading_blanks", {"  Reset"}, true},
                                           ResetCase{"no_tally_yet", {"RESET"}, false}),
                         case_name);

// 2147483647 is the largest signed 32-bit value, so adding one has no valid result. The run must
// stop before it writes, leaving both the old record and the directory listing as they were.
TEST(Tally, CountAtTheTopOfTheRangeIsAnOverflowAndWritesNothing) {
  TempDir dir;
  std::string before;

  // The full count has to sit on today's weekday to be the one that is incremented, so the record
  // can only be built once the day is known. `before` is kept outside the callback for the
  // comparison after the run.
  const Result r = run_today({"weekly"}, dir, [&](const Today& day) {
                     Counts counts = kSome;
                     counts[day.weekday] = 2147483647;
                     before = record("01-15-1994", counts);
                     write_bytes(dir / "wktally.dat", before);
                   }).result;

  expect_fatal(r, "Overflow", "0002:0001");
  EXPECT_TRUE(same_bytes(r.out, kBanner + fatal_text("Overflow", "0002:0001")));
  EXPECT_TRUE(same_bytes(read_bytes(dir / "wktally.dat"), before));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"wktally.dat"});
}

// A directory with the tally's name cannot be opened as a file. The run ends with the first
// address of the tally stage, and the listing shows that no bulletins were written after the
// failure.
TEST(Tally, DirectoryInPlaceOfTheTallyFile) {
  TempDir dir;
  fs::create_directory(dir / "wktally.dat");

  const Result r = run({"weekly"}, dir.path());

  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(same_bytes(r.out, kBanner + fatal_text("Path/File access error", "0001:0001")));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"wktally.dat"});
}

// Depends on a file system that tells upper from lower case, since the last block needs
// WKTALLY.DAT and wktally.dat side by side.
TEST(Tally, UpperCaseTallyFileIsUsedWhenTheLowerCaseOneIsMissing) {
  const std::set<std::string> upper_board = {"WKTALLY.DAT", "WEEKLY.ANS", "WEEKLY.ASC"};
  {
    TempDir dir;
    // before_today() turns the wanted final counts into the ones to start from: today's is 3 and
    // the others 4, so that the one call being tested brings the row to seven fours.
    const auto [r, day] = run_today({"weekly"}, dir, [&](const Today& date) {
      write_bytes(dir / "WKTALLY.DAT",
                  record("01-15-1994", before_today({4, 4, 4, 4, 4, 4, 4}, date)));
    });
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(
        same_bytes(read_bytes(dir / "WKTALLY.DAT"), record("01-15-1994", {4, 4, 4, 4, 4, 4, 4})));
    // The listing must hold no lower-case tally: creating one would split the counts over two
    // files, and later runs would then prefer the new one.
    EXPECT_EQ(entries(dir.path()), upper_board);
  }
  {
    TempDir dir;
    // The reset has to find the upper-case file too, and must leave the existing bulletins' names
    // in place.
    const auto [r, day] = run_today({"reset"}, dir, [&](const Today&) {
      write_bytes(dir / "WKTALLY.DAT", record("01-15-1994", kSome));
      write_bytes(dir / "WEEKLY.ANS", "ansi");
      write_bytes(dir / "WEEKLY.ASC", "plain");
    });
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(
        same_bytes(read_bytes(dir / "WKTALLY.DAT"), record(day.date, {1, 1, 1, 1, 1, 1, 1})));
    EXPECT_EQ(entries(dir.path()), upper_board);
  }
  {
    // With both present the lower-case name is the tally file.
    TempDir dir;
    const std::string upper = record("01-15-1994", kSome);
    const auto [r, day] = run_today({"weekly"}, dir, [&](const Today&) {
      write_bytes(dir / "WKTALLY.DAT", upper);
      // Even an empty lower-case file wins over a full upper-case one. It counts as a blank
      // record, so the result has a date of NUL bytes and a single call.
      write_bytes(dir / "wktally.dat", "");
    });
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(same_bytes(read_bytes(dir / "WKTALLY.DAT"), upper));
    EXPECT_TRUE(same_bytes(read_bytes(dir / "wktally.dat"), record("", only_today(1, day))));
  }
}

// ---------------------------------------------------------------------------------------------
// The argument: which bulletins a command tail names, and which tails are refused.

struct NameCase {
  // Shared by BaseName and BadName. BadName does not read `base`, so its cases leave that empty.
  const char* name;
  std::vector<std::string> args;
  std::string base;  // the bulletin base name, as created
};
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.name;
}

class BaseName : public ::testing::TestWithParam<NameCase> {};

// Each case starts without a tally, so the expected record is a blank date with one call today,
// and the listing proves which names the command tail was turned into.
TEST_P(BaseName, CountsAndWritesBothBulletins) {
  const NameCase& c = GetParam();
  TempDir dir;

  const auto [r, day] = run_today(c.args, dir);

  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"wktally.dat", c.base + ".ANS", c.base + ".ASC"}));
  const std::string rec = read_bytes(dir / "wktally.dat");
  EXPECT_TRUE(same_bytes(rec, record("", only_today(1, day))));
  // The bulletins are checked against the record read back from disk, which the line above has
  // already compared with the expected bytes.
  expect_bulletins(dir / (c.base + ".ANS"), dir / (c.base + ".ASC"), rec);
}

// Arguments are joined with one blank, so {"RESET", "X"} names "RESET X". Leading blanks are
// dropped but a trailing one belongs to the name. Only a to z change case: the byte 0xe9 stays as
// it is. A tail of 126 characters is the longest accepted; BadName has the same with 127.
INSTANTIATE_TEST_SUITE_P(
    Tails, BaseName,
    ::testing::Values(NameCase{"plain", {"weekly"}, "WEEKLY"},
                      NameCase{"leading_blanks", {"   weekly"}, "WEEKLY"},
                      NameCase{"trailing_blank_kept", {"weekly "}, "WEEKLY "},
                      NameCase{"reset_with_trailing_blank", {"RESET "}, "RESET "},
                      NameCase{"reset_and_more_words", {"RESET", "X"}, "RESET X"},
                      NameCase{"lower_reset_and_more_words", {"reset", "x"}, "RESET X"},
                      NameCase{"only_a_to_z_upper_cased", {"caf\xe9_2-b"}, "CAF\xe9_2-B"},
                      NameCase{"longest_tail", {std::string(126, 'a')}, std::string(126, 'A')}),
    case_name);

class BadName : public ::testing::TestWithParam<NameCase> {};

// The order matters here: the tally is updated before the name is looked at, so a refused call is
// still counted. Moving the name check ahead of the count would break the record comparison at the
// end.
TEST_P(BadName, CountsTheCallThenRefusesTheName) {
  const NameCase& c = GetParam();
  TempDir dir;

  const auto [r, day] = run_today(c.args, dir);

  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(same_bytes(r.out, kBanner + fatal_text("Bad file name", "0003:0001")));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"wktally.dat"});
  EXPECT_TRUE(same_bytes(read_bytes(dir / "wktally.dat"), record("", only_today(1, day))));
}

// The last case shows that the length limit applies to the joined tail and not to single
// arguments: 60 + 1 blank + 66 = 127, one more than is accepted, though each argument alone is
// short enough.
INSTANTIATE_TEST_SUITE_P(
    Tails, BadName,
    ::testing::Values(NameCase{"no_argument", {}, ""}, NameCase{"only_blanks", {"   "}, ""},
                      NameCase{"leading_tab", {"\tweekly"}, ""},
                      NameCase{"control_character", {"wee\x01kly"}, ""},
                      NameCase{"star", {"wee*ly"}, ""}, NameCase{"question_mark", {"wee?ly"}, ""},
                      NameCase{"directory_without_a_name", {"sub/"}, ""},
                      NameCase{"tail_of_127", {std::string(127, 'a')}, ""},
                      NameCase{
                          "joined_tail_of_127", {std::string(60, 'a'), std::string(66, 'b')}, ""}),
    case_name);

// ---------------------------------------------------------------------------------------------
// Output redirected to a log file.

TEST(Output, RedirectedOutputIsPlainTextWithCrLf) {
  TempDir dir;
  RunOptions to_log;
  // The log lies in the board directory itself, and both runs below share it.
  to_log.stdout_file = dir / "log";

  EXPECT_EQ(run({"weekly"}, dir.path(), to_log).code, 0);
  EXPECT_EQ(run({"RESET"}, dir.path(), to_log).code, 0);

  // Both outputs stand one after the other, so the second run's output is added to the log rather
  // than replacing the first. The byte comparison also rules out terminal control sequences beyond
  // what the expected texts hold.
  EXPECT_TRUE(same_bytes(read_bytes(dir / "log"), kCountingOut + kBanner));
}

// A board whose end of the output pipe is already closed: the console is gone, the call still
// counts.
TEST(Output, ClosedOutputPipeStillCountsTheCall) {
  TempDir dir;
  const auto [code, day] = on_one_day([&](const Today&) {
    // Emptying the directory first makes the body repeatable: a second pass would otherwise count
    // on top of the first and spoil the expected single call.
    dir.clear();
    Child child = start({"weekly"}, dir.path());
    // Once a pipe has no reader, a write to it raises SIGPIPE or fails with EPIPE. Exit code 0
    // shows that neither ended the run early.
    close(child.out);
    child.out = open("/dev/null", O_RDONLY);  // finish() then reads nothing and waits for the exit
    return finish(child).code;
  });

  EXPECT_EQ(code, 0);
  const std::string rec = read_bytes(dir / "wktally.dat");
  EXPECT_TRUE(same_bytes(rec, record("", only_today(1, day))));
  expect_bulletins(dir / "WEEKLY.ANS", dir / "WEEKLY.ASC", rec);
}

// ---------------------------------------------------------------------------------------------
// Bulletin contents.

// ---------------------------------------------------------------------------------------------
// Help and version: printed, and nothing counted, created or shown besides.

TEST(Help, HelpAndVersionTouchNothing) {
  const struct {
    const char* word;
    const char* starts;
  } cases[] = {
      {"--help", "Usage: wktally BASE | RESET | --help | --version\n"},
      {"-h", "Usage: wktally BASE | RESET | --help | --version\n"},
      {"--version", "wktally 1.0\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const Result r = run({c.word}, dir.path());
    EXPECT_EQ(r.code, 0) << c.word;
    EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << c.word << ": " << escaped(r.out);
    EXPECT_EQ(r.out.find(kRule), std::string::npos) << c.word << ": no banner";
    EXPECT_TRUE(entries(dir.path()).empty()) << c.word;
  }
  // Another spelling is a base path when written as one.
  TempDir dir;
  EXPECT_EQ(run({"./--HELP"}, dir.path()).code, 0);
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"wktally.dat", "--HELP.ANS", "--HELP.ASC"}));
}

struct LayoutCase {
  const char* name;
  std::string date;  // empty: never reset
  // These are the counts after the run. The test works back from them, so a case gives the same
  // bulletins on every weekday.
  Counts after;      // the counts once today's call is in
  bool existing;     // longer old bulletins are in place
  bool fixed;        // the bulletins are written out in tests/fixtures/NAME.ANS and NAME.ASC
};
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

class Layout : public ::testing::TestWithParam<LayoutCase> {};

// Each case is checked twice over: by expect_bulletins() from the record and, where `fixed` is
// set, against stored files. The stored files would also catch a mistake that the program and the
// helper had in common.
TEST_P(Layout, BulletinsShowTheCountsAndBars) {
  const LayoutCase& c = GetParam();
  TempDir dir;

  const auto [r, day] = run_today({"weekly"}, dir, [&](const Today& date) {
    // Today's count starts one below its target. With {0, 10, 5, 0, 0, 0, 0} it starts at 4 on a
    // Tuesday (index 2), but at -1 on a Thursday (index 4), so negative starting counts occur here
    // too.
    write_bytes(dir / "wktally.dat", record(c.date, before_today(c.after, date)));
    if (c.existing) {
      // 5000 bytes are meant to be more than a bulletin needs, so that writing over the old file
      // without cutting it off would leave a visible tail.
      write_bytes(dir / "WEEKLY.ANS", std::string(5000, 'a'));
      write_bytes(dir / "WEEKLY.ASC", std::string(5000, 'b'));
    }
  });

  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  const std::string rec = record(c.date, c.after);
  EXPECT_TRUE(same_bytes(read_bytes(dir / "wktally.dat"), rec));
  expect_bulletins(dir / "WEEKLY.ANS", dir / "WEEKLY.ASC", rec);
  if (c.fixed) {
    const std::string name = c.name;
    EXPECT_TRUE(same_bytes(read_bytes(dir / "WEEKLY.ANS"), fixture(name + ".ANS")));
    EXPECT_TRUE(same_bytes(read_bytes(dir / "WEEKLY.ASC"), fixture(name + ".ASC")));
  }
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
}

// A count of 1 against a maximum of 136 and of 137 falls on the two sides of the rounding limit
// for a half block. The largest counts reach the top of the signed 32-bit range without passing
// it: 2147483646 becomes 2147483647 at most. Scaling such values to a bar in 32-bit arithmetic
// would overflow.
INSTANTIATE_TEST_SUITE_P(
    Records, Layout,
    ::testing::Values(
        LayoutCase{"full_and_half_bars", "01-15-1994", {0, 10, 5, 0, 0, 0, 0}, false, true},
        LayoutCase{"half_block_rounds_up", "", {136, 1, 2, 3, 4, 5, 6}, true, false},
        LayoutCase{
            "under_half_block_and_negative", "12-31-1999", {1, 137, -5, 0, 0, 0, 0}, true, true},
        LayoutCase{"largest_counts",
                   "02-29-1996",
                   {2147483647, 2147483646, 1073741824, 0, 0, 0, 1},
                   false,
                   true}),
    case_name);

struct MatchCase {
  const char* name;
  // Sorted by path, so the order of creation is fixed and does not follow the order written in the
  // case.
  std::map<std::string, std::string> files;  // relative path -> bytes, set up before the run
  std::string arg;
  std::string ans, asc;         // the bulletins the run must write
  // Includes directories as well as files, so an extra directory in another case would be noticed.
  std::set<std::string> after;  // the whole tree afterwards
};
void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << c.name;
}

class NameMatching : public ::testing::TestWithParam<MatchCase> {};

// The names given on the command line are matched without regard to case, for the directory part
// as well as the file. Several cases hold names that differ in case only, so the test needs a
// case-sensitive file system.
TEST_P(NameMatching, ExistingNamesAreRewrittenInPlace) {
  const MatchCase& c = GetParam();
  TempDir dir;
  for (const auto& [path, bytes] : c.files) {
    // For a path without a directory part the parent is the temporary directory itself, and the
    // call then has nothing to create.
    fs::create_directories(fs::path(dir / path).parent_path());
    write_bytes(dir / path, bytes);
  }

  const Result r = run({c.arg}, dir.path());

  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  EXPECT_EQ(tree(dir.path()), c.after);
  expect_bulletins(dir / c.ans, dir / c.asc, read_bytes(dir / "wktally.dat"));
  for (const auto& [path, bytes] : c.files)
    if (path != c.ans && path != c.asc) {
      // Files the run was not meant to pick must keep their bytes. This catches a run that writes
      // to the right file and to a near match as well.
      EXPECT_TRUE(same_bytes(read_bytes(dir / path), bytes)) << path;
    }
}

// The name sought is the upper-cased one, so for "weekly" the exact match is WEEKLY.ANS. Without
// an exact match the lowest name in byte order is taken: "Weekly.asc" before "weekly.asc", as 'W'
// is 0x57 and 'w' 0x77. A missing bulletin is created in upper case, even next to a mixed-case
// partner, but in the directory as it is spelled on disk.
INSTANTIATE_TEST_SUITE_P(
    Trees, NameMatching,
    ::testing::Values(MatchCase{"lower_case_in_mixed_case_dir",
                                {{"Sub/weekly.ans", "old"}, {"Sub/weekly.asc", "old"}},
                                "sub/weekly",
                                "Sub/weekly.ans",
                                "Sub/weekly.asc",
                                {"wktally.dat", "Sub", "Sub/weekly.ans", "Sub/weekly.asc"}},
                      MatchCase{"missing_one_created_upper_case",
                                {{"sub/Weekly.Ans", "old"}},
                                "sub/weekly",
                                "sub/Weekly.Ans",
                                "sub/WEEKLY.ASC",
                                {"wktally.dat", "sub", "sub/Weekly.Ans", "sub/WEEKLY.ASC"}},
                      MatchCase{"exact_name_preferred",
                                {{"WEEKLY.ANS", "old"}, {"weekly.ans", "other"}},
                                "weekly",
                                "WEEKLY.ANS",
                                "WEEKLY.ASC",
                                {"wktally.dat", "WEEKLY.ANS", "weekly.ans", "WEEKLY.ASC"}},
                      MatchCase{"first_match_in_byte_order",
                                {{"weekly.asc", "other"}, {"Weekly.asc", "old"}},
                                "weekly",
                                "WEEKLY.ANS",
                                "Weekly.asc",
                                {"wktally.dat", "WEEKLY.ANS", "Weekly.asc", "weekly.asc"}}),
    case_name);

// Bulletins are renamed into place, so a replacement is a new file and would come with a new
// file's mode unless the old one's were carried over.
TEST(Bulletins, NewFilesFollowTheUmaskAndReplacedOnesKeepTheirMode) {
  TempDir dir;
  const auto [rec, day] = on_one_day([&](const Today&) {
    dir.clear();
    RunOptions strict;
    // New files ask for 0666, and 0666 without the bits of 027 is 0640.
    strict.umask = 027;
    EXPECT_EQ(run({"weekly"}, dir.path(), strict).code, 0);
    EXPECT_EQ(mode_of(dir / "wktally.dat"), 0640u);
    EXPECT_EQ(mode_of(dir / "WEEKLY.ANS"), 0640u);
    EXPECT_EQ(mode_of(dir / "WEEKLY.ASC"), 0640u);

    // Two different modes are set because one umask could not produce both from the same request:
    // if both are found after the second run, they were taken from the old files.
    chmod((dir / "WEEKLY.ANS").c_str(), 0604);
    chmod((dir / "WEEKLY.ASC").c_str(), 0660);
    EXPECT_EQ(run({"weekly"}, dir.path()).code, 0);
    EXPECT_EQ(mode_of(dir / "WEEKLY.ANS"), 0604u);
    EXPECT_EQ(mode_of(dir / "WEEKLY.ASC"), 0660u);
    return read_bytes(dir / "wktally.dat");
  });
  // Both runs are counted, and the tally was empty at the start of the body, hence two.
  EXPECT_TRUE(same_bytes(rec, record("", only_today(2, day))));
}

// ---------------------------------------------------------------------------------------------
// Failures while the bulletins are written leave the old ones whole.

struct FailCase {
  const char* name;
  Counts after;
  std::string arg;
  // Replaces the default creation of WEEKLY.ASC, so a case that sets this has to put something
  // under that name itself if it wants it there.
  std::function<void(const TempDir&)> setup;
  // Upper limit in bytes for a file the program writes; RLIM_INFINITY leaves it unlimited.
  rlim_t file_size_limit;
  std::string message, address;
};
void PrintTo(const FailCase& c, std::ostream* os) {
  *os << c.name;
}

class BulletinFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(BulletinFailure, CallIsCountedAndOldBulletinsStay) {
  const FailCase& c = GetParam();
  TempDir dir;
  std::map<std::string, std::string> want;
  RunOptions options;
  options.file_size_limit = c.file_size_limit;

  const Result r =
      run_today(
          {c.arg}, dir,
          [&](const Today& day) {
            write_bytes(dir / "wktally.dat", record("01-15-1994", before_today(c.after, day)));
            write_bytes(dir / "WEEKLY.ANS", "old ansi\r\n");
            if (c.setup) {
              c.setup(dir);
            } else {
              write_bytes(dir / "WEEKLY.ASC", "old ascii\r\n");
            }
            want = listing(dir.path());
            want["wktally.dat"] = record("01-15-1994", c.after);
          },
          options)
          .result;

  expect_fatal(r, c.message, c.address);
  expect_tree(dir.path(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BulletinFailure,
    ::testing::Values(FailCase{"negative_over_zero_maximum",
                               {0, -1, -1, -1, -1, -1, -1},
                               "weekly",
                               nullptr,
                               RLIM_INFINITY,
                               "Division by zero",
                               "0003:0002"},
                      FailCase{"zero_over_zero",
                               {0, 0, 0, 0, 0, 0, 0},
                               "weekly",
                               nullptr,
                               RLIM_INFINITY,
                               "Overflow",
                               "0003:0002"},
                      FailCase{"bar_past_16_bits",
                               {-1, -1000000, -1, -1, -1, -1, -1},
                               "weekly",
                               nullptr,
                               RLIM_INFINITY,
                               "Overflow",
                               "0003:0002"},
                      FailCase{"missing_directory", kSome, "nodir/weekly", nullptr, RLIM_INFINITY,
                               "Path not found", "0003:0001"},
                      FailCase{"file_as_directory", kSome, "plain/weekly",
                               [](const TempDir& d) {
                                 write_bytes(d / "WEEKLY.ASC", "old ascii\r\n");
                                 write_bytes(d / "plain", "a file");
                               },
                               RLIM_INFINITY, "Path not found", "0003:0001"},
                      // A link's target is matched exactly, never ignoring case.
                      FailCase{"link_target_differs_in_case", kSome, "link/weekly",
                               [](const TempDir& d) {
                                 fs::create_directory(d / "text");
                                 fs::create_symlink("Text", d / "link");
                               },
                               RLIM_INFINITY, "Path not found", "0003:0001"},
                      FailCase{"plain_bulletin_is_a_directory", kSome, "weekly",
                               [](const TempDir& d) { fs::create_directory(d / "WEEKLY.ASC"); },
                               RLIM_INFINITY, "Path/File access error", "0003:0001"},
                      FailCase{"disk_full", kSome, "weekly", nullptr, 512, "Disk full",
                               "0003:0004"}),
    case_name);

// ---------------------------------------------------------------------------------------------
// An unprivileged user meeting files it may not write. Run as root (as CI does), the program runs
// as nobody on root's files; run as anyone else, it runs as that user on files the test made
// read-only, which the kernel refuses to their owner just the same.

class AsNobody : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!root_) return;
    const std::string why = as_nobody(bin_, options_);
    if (!why.empty()) GTEST_SKIP() << why;
    const Ids nobody = ids_of("nobody").value_or(Ids{});  // as_nobody found the user
    uid_ = nobody.uid;
    gid_ = nobody.gid;
  }
  void TearDown() override {
    // So that the directory and what is left in it can be removed.
    std::error_code ec;
    fs::permissions(work_.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }

  // Makes `path` the running user's: nobody's, or already the test's own.
  void give_to_runner(const std::string& path) {
    if (root_) {
      // A failed ASSERT leaves only this helper, not the test that called it. ASSERT macros also
      // require the function to return void.
      ASSERT_EQ(chown(path.c_str(), uid_, gid_), 0) << path;
    }
  }

  // Takes away the running user's right to write `path`: root's file or directory with no write
  // bit for others is that for nobody; the test's own loses its owner's write bit.
  void deny_write(const std::string& path) {
    // With mode 0644, root clears the group and other write bits and the file stays 0644, which
    // already shuts out nobody. For the file's own user the owner bit must go too, giving 0444.
    const mode_t bits = root_ ? 0022 : 0222;
    ASSERT_EQ(chmod(path.c_str(), mode_of(path) & ~bits), 0) << path;
  }

  const bool root_ = geteuid() == 0;
  // Two directories, so that what as_nobody() puts in `bin_` does not appear in the listings of
  // the board directory `work_`.
  TempDir bin_, work_;
  RunOptions options_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The file can still be opened for reading, so the failure comes later than in the directory case
// below, at address 0001:0004 instead of 0001:0001. Nothing has been counted by then and no
// bulletins follow.
TEST_F(AsNobody, ReadOnlyTallyFileFailsAtItsWrite) {
  const std::string before = record("01-15-1994", kSome);
  write_bytes(work_ / "wktally.dat", before, 0644);
  deny_write(work_ / "wktally.dat");

  const Result r = run({"weekly"}, work_.path(), options_);

  EXPECT_TRUE(same_bytes(r.out, kBanner + fatal_text("Path/File access error", "0001:0004")));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(same_bytes(read_bytes(work_ / "wktally.dat"), before));
  EXPECT_EQ(entries(work_.path()), std::set<std::string>{"wktally.dat"});
}

// With no tally present the program has to create one, which needs write permission on the
// directory. It fails at that first step and leaves the directory empty.
TEST_F(AsNobody, UnwritableDirectoryWithoutTallyFile) {
  deny_write(work_.path());

  const Result r = run({"weekly"}, work_.path(), options_);

  EXPECT_TRUE(same_bytes(r.out, kBanner + fatal_text("Path/File access error", "0001:0001")));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(entries(work_.path()).empty());
}

// Renaming over a file needs write permission on the directory, not on the file, so a read-only
// bulletin would be replaced without an error unless the program checks for it. The writable
// WEEKLY.ANS must stay old as well, which shows that both are checked before either is replaced.
TEST_F(AsNobody, ReadOnlyBulletinIsRefusedBeforeAnyIsReplaced) {
  const auto [r, day] = run_today(
      {"weekly"}, work_,
      [&](const Today& date) {
        // The runner needs to own the directory, or creating a temporary file in it would fail
        // first and hide the check on the bulletin.
        give_to_runner(work_.path());
        write_bytes(work_ / "wktally.dat", record("01-15-1994", before_today(kSome, date)));
        give_to_runner(work_ / "wktally.dat");
        write_bytes(work_ / "WEEKLY.ANS", "old ansi\r\n");
        give_to_runner(work_ / "WEEKLY.ANS");
        write_bytes(work_ / "WEEKLY.ASC", "old ascii\r\n", 0644);
        // WEEKLY.ASC is not given to the runner: under root it stays root's, and otherwise the
        // test's own file loses its write bits.
        deny_write(work_ / "WEEKLY.ASC");
      },
      options_);

  expect_fatal(r, "Path/File access error", "0003:0001");
  EXPECT_TRUE(same_bytes(read_bytes(work_ / "wktally.dat"), record("01-15-1994", kSome)));
  EXPECT_TRUE(same_bytes(read_bytes(work_ / "WEEKLY.ANS"), "old ansi\r\n"));
  EXPECT_TRUE(same_bytes(read_bytes(work_ / "WEEKLY.ASC"), "old ascii\r\n"));
  EXPECT_EQ(entries(work_.path()),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
}

// ---------------------------------------------------------------------------------------------
// Many calls at once in the same board directory.

TEST(Concurrency, SixtyFourRunsCountSixtyFourCalls) {
  TempDir dir;
  const auto [results, day] = on_one_day([&](const Today&) {
    dir.clear();
    std::vector<Child> children;
    // The runs are started together before the first one is waited for. Starting and finishing
    // them one by one would leave nothing to compete for the files.
    for (int i = 0; i < 64; ++i) children.push_back(start({"weekly"}, dir.path()));
    std::vector<Result> all;
    for (const Child& c : children) all.push_back(finish(c));
    return all;
  });

  for (const Result& r : results) {
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  }
  // Two runs that read the same count and both wrote it back plus one would leave a total below
  // 64.
  const std::string rec = record("", only_today(64, day));
  EXPECT_TRUE(same_bytes(read_bytes(dir / "wktally.dat"), rec));
  // The bulletins must show the final 64 too. A run that counted earlier but renamed its bulletins
  // later would leave a lower number in them.
  expect_bulletins(dir / "WEEKLY.ANS", dir / "WEEKLY.ASC", rec);
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
}

TEST(Concurrency, ResetsRacingCountsKeepTheRecordWhole) {
  TempDir dir;
  constexpr int kEach = 16;
  const auto [results, day] = on_one_day([&](const Today&) {
    dir.clear();
    write_bytes(dir / "wktally.dat", record("01-15-1994", {5, 5, 5, 5, 5, 5, 5}));
    std::vector<Child> children;
    // Even places count and odd ones reset. The results are collected in the same order, so the
    // check below can tell from the index which output to expect.
    for (int i = 0; i < 2 * kEach; ++i)
      children.push_back(start({i % 2 == 0 ? "weekly" : "RESET"}, dir.path()));
    std::vector<Result> all;
    for (const Child& c : children) all.push_back(finish(c));
    return all;
  });
  // Stops the test here if the number of results is wrong, before they are judged by their index.
  ASSERT_EQ(results.size(), 2u * kEach);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].code, 0);
    EXPECT_TRUE(same_bytes(results[i].out, i % 2 == 0 ? kCountingOut : kBanner));
  }

  // The last reset wins; only counts that came after it are added on top.
  const std::string rec = read_bytes(dir / "wktally.dat");
  ASSERT_EQ(rec.size(), 38u);
  EXPECT_EQ(rec.substr(0, 10), day.date);
  // After the last reset each day stands at 1, and between none and all 16 counting runs can still
  // follow. Today's count is therefore from 1 to 17, and the other days are exactly 1. A leftover
  // 5 would mean that a reset was overwritten by a count based on older data.
  for (int d = 0; d < 7; ++d) {
    if (d == day.weekday) {
      EXPECT_GE(count_at(rec, d), 1);
      EXPECT_LE(count_at(rec, d), 1 + kEach);
    } else {
      EXPECT_EQ(count_at(rec, d), 1) << "day " << d;
    }
  }
  EXPECT_FALSE(has_temp_file(dir.path()));
}

// ---------------------------------------------------------------------------------------------
// A signal during the closing pause, with the run on a terminal, so that it has taken the screen
// and the keyboard: SIGINT and SIGTERM end the run by the signal itself, SIGHUP (the console gone)
// only cuts the pause short and the run ends normally. Either way the pause ends at once, the
// run's last output puts the screen back (colours, scrolling, cursor shown) and the keyboard's
// settings are as before the run.

constexpr char kPutBack[] =
    "\x1b[0m\x1b"
    "7\x1b[r\x1b"
    "8\x1b[?25h";

class Interrupted : public ::testing::TestWithParam<int> {};

TEST_P(Interrupted, PauseEndsAtOnceAndTheTerminalIsPutBack) {
  const int sig = GetParam();
  TempDir dir;
  // Kept outside the body because it returns only the run's result; the checks on the terminal
  // settings and the timing need these as well.
  bool read_before = false, read_after = false;
  termios before{}, after{};
  double seconds = 0;
  // The wait for the plain bulletin gives up after 6000 polls of 5 ms, about 30 seconds, so a run
  // that does not write it cannot hang the test there.
  const auto [r, day] = on_one_day([&](const Today&) {
    dir.clear();
    const TerminalChild run = start_on_terminal({"weekly"}, dir.path());
    before = run.before;
    read_before = run.before_read;
    // The plain bulletin is renamed into place last; the pause follows.
    for (int i = 0; i < 6000 && access((dir / "WEEKLY.ASC").c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto sent = std::chrono::steady_clock::now();  // the pause began before this
    kill(run.child.pid, sig);
    // The copy is made before finish() and closed only after the settings have been read, so that
    // `run.tty` still refers to a live terminal at that point.
    const int keep = dup(run.child.out);  // the terminal lasts while its master side is open
    const Result result = finish(run.child, 10);
    seconds = seconds_since(sent);
    after = terminal_settings(run.tty, read_after);
    close(keep);
    return result;
  });

  // A run ended by a signal is reported as 1000 plus its number, so SIGINT (2) gives 1002 and
  // SIGTERM (15) gives 1015. That tells it from a run that caught the signal and exited with an
  // ordinary code.
  EXPECT_EQ(r.code, sig == SIGHUP ? 0 : 1000 + sig);
  // A pause that went on would end its 18 ticks (0.99 s) or more after the bulletin was seen: any
  // end before that shows it was cut short, however slowly a loaded machine ended the run.
  EXPECT_LT(seconds, 0.9) << "the pause went on after the signal";
  // This text must be missing, as the run was cut short before it.
  EXPECT_EQ(r.out.find("DONE!"), std::string::npos) << escaped(r.out);
  const std::string put_back = kPutBack;
  // The length is tested first: with a shorter output the unsigned subtraction would wrap round
  // and compare() would throw.
  EXPECT_TRUE(r.out.size() >= put_back.size() &&
              r.out.compare(r.out.size() - put_back.size(), put_back.size(), put_back) == 0)
      << "the output does not end by putting the screen back: " << escaped(r.out);
  // Without both readings the comparison below would be between zeroed structures and would pass
  // without proving anything.
  ASSERT_TRUE(read_before && read_after);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "keyboard settings not put back";
  // Equality alone would also hold if line mode had been off before the run, so this checks that
  // it is really on.
  EXPECT_TRUE(after.c_lflag & ICANON);
  // The signal arrives after the work is done, so the call stays counted and both bulletins are
  // complete.
  const std::string rec = read_bytes(dir / "wktally.dat");
  EXPECT_TRUE(same_bytes(rec, record("", only_today(1, day))));
  expect_bulletins(dir / "WEEKLY.ANS", dir / "WEEKLY.ASC", rec);
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& test) {
                           // Gives the cases readable names; without this function googletest
                           // would number them.
                           return std::string(test.param == SIGTERM  ? "SIGTERM"
                                              : test.param == SIGINT ? "SIGINT"
                                                                     : "SIGHUP");
                         });

// Without a keyboard the closing pause runs its second, and not much more (as a loaded machine
// may take longer to end the run: kLateBy): from the progress texts, which reach the board as the
// pause begins, to the end of the run.
TEST(Pause, LastsASecondWithoutAKeyboard) {
  TempDir dir;
  Child child = start({"weekly"}, dir.path());
  std::string shown;
  char buf[512];
  // A read may return only part of the text, so the search runs over what has been gathered so
  // far.
  while (shown.find(kProgress) == std::string::npos) {
    const ssize_t got = read(child.out, buf, sizeof buf);
    // The end of the output or a read error leaves the loop, and the comparison of the whole
    // output then reports what was missing.
    if (got <= 0) break;
    shown.append(buf, static_cast<size_t>(got));
  }
  const auto start_of_pause = std::chrono::steady_clock::now();
  const Result r = finish(child, 10);
  const double seconds = seconds_since(start_of_pause);

  EXPECT_EQ(r.code, 0);
  // The loop above has already taken the first part out of the pipe, so finish() returns only the
  // rest and the two have to be joined.
  EXPECT_TRUE(same_bytes(shown + r.out, kCountingOut));
  // The clock starts only once the text has arrived, a little after the pause began, so somewhat
  // less than a full second is accepted.
  EXPECT_GE(seconds, 0.8);
  EXPECT_LT(seconds, 1.0 + kLateBy);
}

// ---------------------------------------------------------------------------------------------
// Today is the local date, not UTC's: in a zone 14 hours ahead of UTC or 12 behind, whichever
// puts the local date on another day than UTC's now, the call goes to the local weekday and
// RESET stores the local date. The zones are POSIX TZ strings, so no zone database is needed.

struct Zone {
  // POSIX gives the offset with its sign reversed, as the time to add to local time to get UTC:
  // "XXX-14" is 14 hours ahead.
  const char* tz;
  int hours;  // ahead of UTC
};

Zone zone_away_from_utc() {
  const time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  // From 12:00 UTC on, adding 14 hours passes midnight: 12:00 becomes 02:00 the next day. Before
  // noon, taking off 12 hours goes back over it: 11:59 becomes 23:59 the day before. One of the
  // two therefore fits at each hour.
  return utc.tm_hour >= 12 ? Zone{"XXX-14", 14} : Zone{"YYY+12", -12};
}

// Today `hours` ahead of UTC, worked out from UTC alone.
Today today_at(int hours) {
  // Shifting the time and reading it as UTC gives the local date without using the time zone code
  // that the program under test relies on.
  const time_t then = time(nullptr) + hours * 3600;
  struct tm utc {};
  gmtime_r(&then, &utc);
  char buf[16];
  std::strftime(buf, sizeof buf, "%m-%d-%Y", &utc);
  return {buf, utc.tm_wday};
}

TEST(LocalTime, CallGoesToTheLocalWeekdayAndResetStoresTheLocalDate) {
  // Each command gets a directory of its own, so the reset cannot wipe out the count before it is
  // checked.
  TempDir counted, reset;
  Today local;
  Result count_run, reset_run;
  // A second try covers a date that changes between working out the day and the end of the runs.
  for (int tries = 0; tries < 2; ++tries) {
    counted.clear();
    reset.clear();
    const Zone zone = zone_away_from_utc();
    local = today_at(zone.hours);
    // Guards the test itself: if both dates were equal, a program using UTC would pass.
    ASSERT_NE(local.date, today_at(0).date);
    RunOptions options;
    const char* tz = zone.tz;
    // The variable is set in the child just before the program starts, so the test's own time zone
    // stays as it was. The pointer captured is to a string literal and outlives the lambda.
    options.before_exec = [tz] { setenv("TZ", tz, 1); };
    count_run = run({"weekly"}, counted.path(), options);
    reset_run = run({"RESET"}, reset.path(), options);
    // The tries end only if neither the shifted date nor the choice of zone changed during the
    // runs. Otherwise `local` might not be the day that the program saw.
    if (today_at(zone.hours) == local && zone_away_from_utc().hours == zone.hours) break;
  }

  EXPECT_EQ(count_run.code, 0);
  EXPECT_TRUE(same_bytes(read_bytes(counted / "wktally.dat"), record("", only_today(1, local))));
  EXPECT_EQ(reset_run.code, 0);
  EXPECT_TRUE(
      same_bytes(read_bytes(reset / "wktally.dat"), record(local.date, {1, 1, 1, 1, 1, 1, 1})));
}

}  // namespace

// A bulletin kept as a symbolic link: the file it points to is replaced and the link stays.
TEST(NameMatching, LinkedBulletinReplacesTheFileItPointsTo) {
  TempDir dir;
  fs::create_directories(dir / "shared");
  write_bytes(dir / "shared/board.ans", "old ansi");
  write_bytes(dir / "shared/board.asc", "old plain");
  // The target is relative and is resolved from the link's own directory, the board directory, not
  // from the test's working directory.
  fs::create_symlink("shared/board.ans", dir / "WEEKLY.ANS");
  fs::create_symlink("shared/board.asc", dir / "WEEKLY.ASC");

  const Result r = run({"weekly"}, dir.path());

  EXPECT_EQ(r.code, 0);
  // Renaming a new file onto the link's name would put a plain file in its place and leave the
  // shared one old. The link has to be followed first and the rename done on its target.
  EXPECT_TRUE(fs::is_symlink(dir / "WEEKLY.ANS"));
  EXPECT_TRUE(fs::is_symlink(dir / "WEEKLY.ASC"));
  expect_bulletins(dir / "shared/board.ans", dir / "shared/board.asc",
                   read_bytes(dir / "wktally.dat"));
  // The shared directory is the one to look in, since a replacement for the target is renamed
  // within it.
  EXPECT_FALSE(has_temp_file(dir / "shared"));
}
