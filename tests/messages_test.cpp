// The line on standard error for the mistakes a sysop makes most: each names the file, whole where
// it is the tally, and says what to do, while the console's report stays the one the address
// table gives. Runs the built program as root and, where the mistake is a permission, as nobody.
// (Help and version text cut short by a limit: behaviour_test.cpp.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/program.h"
#include "support/records.h"

namespace {

using namespace wktally_test;

const std::string kTally = record("01-15-1994", kSome);
const std::string kUsage =
    "no bulletin base given: usage: wktally BASE | RESET (see wktally --help)";
const std::string kLimit = "file size limit exceeded (ulimit -f)";
constexpr int32_t kMost = 2147483647;
const std::string kFullTally =
    record("01-15-1994", {kMost, kMost, kMost, kMost, kMost, kMost, kMost});

// Gives `path` to nobody, without following a link.
void to_nobody(const std::string& path) {
  const std::optional<Ids> nobody = ids_of("nobody");
  ASSERT_TRUE(nobody.has_value()) << "no user nobody";
  ASSERT_EQ(lchown(path.c_str(), nobody->uid, nobody->gid), 0) << path;
}

struct MessageCase {
  const char* name;
  bool as_nobody;
  std::vector<std::string> args;
  // Prepares the board directory `dir` (nobody's when the run is); returns the directory the run
  // starts in, relative to `dir`.
  std::function<std::string(const std::string& dir)> prepare;
  rlim_t file_size_limit;  // RLIM_INFINITY for none
  // The line on standard error: "@" stands for the board directory, whole.
  std::string error;
  const char* message;  // the console's report
  const char* address;
  std::string tally_after;     // what wktally.dat holds after the run; "*" for anything
  bool start_removed = false;  // the run's working directory is removed before it starts
};
void PrintTo(const MessageCase& c, std::ostream* os) {
  *os << c.name;
}

std::string here(const std::string&) {
  return ".";
}

std::string tally_of(const std::string& dir, mode_t mode, bool nobody) {
  write_bytes(dir + "/wktally.dat", kTally, mode);
  chmod((dir + "/wktally.dat").c_str(), mode);
  if (nobody) to_nobody(dir + "/wktally.dat");
  return ".";
}

// A tally the board directory `dir` already holds, the run's user's (nobody's when `dir` is), so
// that no notice of a new tally comes before the line checked.
std::string board_tally(const std::string& dir) {
  struct stat st {};
  stat(dir.c_str(), &st);
  return tally_of(dir, 0660, st.st_uid != 0);
}

const MessageCase kCases[] = {
    // No command at all: a call is counted, as for any bulletin that cannot be written, and the
    // reason says what is missing and where the help is. Blanks alone are no command either.
    {"no_argument_root",
     false,
     {},
     board_tally,
     RLIM_INFINITY,
     "wktally: " + kUsage + " (0003:0001)",
     "Bad file name",
     "0003:0001",
     "*"},
    {"no_argument_nobody",
     true,
     {},
     board_tally,
     RLIM_INFINITY,
     "wktally: " + kUsage + " (0003:0001)",
     "Bad file name",
     "0003:0001",
     "*"},
    {"blanks_only_root",
     false,
     {"  "},
     board_tally,
     RLIM_INFINITY,
     "wktally: " + kUsage + " (0003:0001)",
     "Bad file name",
     "0003:0001",
     "*"},
    // The wrong working directory: the tally's path says which one.
    {"wrong_directory_nobody",
     true,
     {"weekly"},
     [](const std::string& dir) {
       mkdir((dir + "/elsewhere").c_str(), 0755);  // root's: nobody may not create the tally
       return std::string("elsewhere");
     },
     RLIM_INFINITY,
     "wktally: @/elsewhere/wktally.dat: Permission denied (0001:0001)",
     "Path/File access error",
     "0001:0001",
     ""},
    // A tally the board user may not write, found under another letter case: named as found.
    {"read_only_tally_upper_case_nobody",
     true,
     {"weekly"},
     [](const std::string& dir) {
       write_bytes(dir + "/WKTALLY.DAT", kTally, 0644);
       return std::string(".");
     },
     RLIM_INFINITY,
     "wktally: @/WKTALLY.DAT: Permission denied (0001:0004)",
     "Path/File access error",
     "0001:0004",
     ""},
    // A tally reached through an absolute link is named by the path the link gives.
    {"read_only_tally_through_absolute_link_nobody",
     true,
     {"weekly"},
     [](const std::string& dir) {
       mkdir((dir + "/data").c_str(), 0755);
       write_bytes(dir + "/data/calls.dat", kTally, 0644);
       mkdir((dir + "/node").c_str(), 0755);
       to_nobody(dir + "/node");
       symlink(fs::canonical(dir + "/data/calls.dat").c_str(), (dir + "/node/wktally.dat").c_str());
       return std::string("node");
     },
     RLIM_INFINITY,
     "wktally: @/data/calls.dat: Permission denied (0001:0004)",
     "Path/File access error",
     "0001:0004",
     kTally},
    // A tally the board user may write but not read: what to do, in place of "Bad file
    // descriptor"; a reset reads it first too, and fails the same way.
    {"write_only_tally_nobody",
     true,
     {"weekly"},
     [](const std::string& dir) { return tally_of(dir, 0200, true); },
     RLIM_INFINITY,
     "wktally: @/wktally.dat: write-only for this user: a run must read it too "
     "(chmod ug+rw @/wktally.dat) (0001:0003)",
     "Path/File access error",
     "0001:0003",
     kTally},
    {"write_only_tally_reset_nobody",
     true,
     {"RESET"},
     [](const std::string& dir) { return tally_of(dir, 0200, true); },
     RLIM_INFINITY,
     "wktally: @/wktally.dat: write-only for this user: a run must read it too "
     "(chmod ug+rw @/wktally.dat) (0001:0003)",
     "Path/File access error",
     "0001:0003",
     kTally},
    // A file-size limit, named as such: below the new tally's first byte, within its record (a
    // part written, then refused: the reset that made the tally removes it again), and below the
    // length of a bulletin rewritten in place.
    {"size_limit_at_new_tally_root",
     false,
     {"weekly"},
     here,
     0,
     "wktally: @/wktally.dat: " + kLimit + " (0001:0004)",
     "Disk full",
     "0001:0004",
     ""},
    {"size_limit_within_record_root",
     false,
     {"RESET"},
     here,
     20,
     "wktally: @/wktally.dat: " + kLimit + " (0001:0004)",
     "Disk full",
     "0001:0004",
     ""},
    {"size_limit_at_bulletin_in_place_root",
     false,
     {"weekly"},
     [](const std::string& dir) {
       tally_of(dir, 0660, false);
       write_bytes(dir + "/WEEKLY.ANS", "old\r\n", 0644);
       link((dir + "/WEEKLY.ANS").c_str(), (dir + "/linked.ans").c_str());  // rewritten in place
       return std::string(".");
     },
     512,
     "wktally: WEEKLY.ANS: " + kLimit + " (0003:0004)",
     "Disk full",
     "0003:0004",
     "*"},
    // Today's count at its largest: the tally that cannot grow is named whole.
    {"count_at_largest_root",
     false,
     {"weekly"},
     [](const std::string& dir) {
       write_bytes(dir + "/wktally.dat", kFullTally, 0660);
       return std::string(".");
     },
     RLIM_INFINITY,
     "wktally: @/wktally.dat: count already at its largest (0002:0001)",
     "Overflow",
     "0002:0001",
     kFullTally},
    // Where the working directory cannot be named (it was removed), the tally's name alone.
    {"removed_working_directory_root",
     false,
     {"weekly"},
     [](const std::string& dir) {
       mkdir((dir + "/gone").c_str(), 0755);
       return std::string("gone");
     },
     RLIM_INFINITY,
     "wktally: wktally.dat: No such file or directory (0001:0001)",
     "Path not found",
     "0001:0001",
     "",
     true},
};

class Messages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Messages, SayWhatFailedAndWhatToDo) {
  const MessageCase& c = GetParam();
  TempDir bin, board;
  RunOptions options;
  if (c.as_nobody) {
    const std::string why = as_nobody(bin, options);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  const std::string dir = board.path();
  chmod(dir.c_str(), 0755);  // not shared: the files a case makes are all the board's
  if (c.as_nobody) to_nobody(dir);
  const std::string start = dir + "/" + c.prepare(dir);
  const std::string whole = fs::canonical(dir).string();

  options.file_size_limit = c.file_size_limit;
  if (c.start_removed) {
    options.before_exec = [start] {
      if (rmdir(start.c_str()) != 0) _exit(125);
    };
  }
  options.keep_errors = true;  // a pipe: the file-size limit holds for the run's files alone
  const Result r = run(c.args, start, options);

  std::string want = c.error + "\n";
  for (std::size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, whole);
  EXPECT_TRUE(same_bytes(r.errors, want));
  expect_fatal(r, c.message, c.address);
  if (c.tally_after != "*") {
    EXPECT_TRUE(same_bytes(read_bytes(start + "/wktally.dat"), c.tally_after));
  }
}

INSTANTIATE_TEST_SUITE_P(Mistakes, Messages, ::testing::ValuesIn(kCases), case_name);

// ---------------------------------------------------------------------------------------------
// A counting run that starts a new tally says so, naming the directory whole and the likely
// mistake, and still counts the call: most often it was started outside the board's directory. A
// reset that makes the tally says nothing (making it is its job), nor does a run on a tally that
// is there.

struct NewTallyCase {
  const char* name;
  bool as_nobody;
  const char* arg;
  // Prepares the board directory `dir`, which the run starts in.
  std::function<void(const std::string& dir)> prepare;
  const char* tally;  // where the run's tally is, relative to `dir`
  int64_t calls;      // the calls it holds after the run
  bool announced;
};
void PrintTo(const NewTallyCase& c, std::ostream* os) {
  *os << c.name;
}

void nothing(const std::string&) {}

const NewTallyCase kNewTallyCases[] = {
    {"counting_in_empty_directory_root", false, "weekly", nothing, "wktally.dat", 1, true},
    {"counting_in_empty_directory_nobody", true, "weekly", nothing, "wktally.dat", 1, true},
    // A link to a tally not there yet: the tally is started where the link leads.
    {"counting_through_link_to_missing_tally_root", false, "weekly",
     [](const std::string& dir) {
       mkdir((dir + "/data").c_str(), 0755);
       symlink("data/calls.dat", (dir + "/wktally.dat").c_str());
     },
     "data/calls.dat", 1, true},
    {"reset_in_empty_directory_root", false, "RESET", nothing, "wktally.dat", 7, false},
    {"counting_on_existing_tally_root", false, "weekly",
     [](const std::string& dir) { tally_of(dir, 0660, false); }, "wktally.dat",
     calls_in(kTally) + 1, false},
    {"counting_on_existing_empty_tally_nobody", true, "weekly",
     [](const std::string& dir) {
       write_bytes(dir + "/wktally.dat", "", 0660);
       to_nobody(dir + "/wktally.dat");
     },
     "wktally.dat", 1, false},
};

class NewTally : public ::testing::TestWithParam<NewTallyCase> {};

TEST_P(NewTally, IsAnnouncedByACountingRunAlone) {
  const NewTallyCase& c = GetParam();
  TempDir bin, board;
  RunOptions options;
  if (c.as_nobody) {
    const std::string why = as_nobody(bin, options);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  const std::string dir = board.path();
  chmod(dir.c_str(), 0755);
  if (c.as_nobody) to_nobody(dir);
  c.prepare(dir);

  options.keep_errors = true;
  const Result r = run({c.arg}, dir, options);

  const bool reset = c.arg == std::string("RESET");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(same_bytes(r.out, reset ? kBanner : kCountingOut));
  const std::string tally = read_bytes(dir + "/" + c.tally);
  ASSERT_EQ(tally.size(), 38u);
  EXPECT_EQ(calls_in(tally), c.calls);
  const std::string tally_dir = fs::canonical(fs::path(dir + "/" + c.tally).parent_path()).string();
  EXPECT_EQ(r.errors, c.announced ? new_tally_notice(tally_dir) : "");
}

INSTANTIATE_TEST_SUITE_P(Runs, NewTally, ::testing::ValuesIn(kNewTallyCases), case_name);

// ---------------------------------------------------------------------------------------------
// Every line about the tally names it whole, whichever step a short descriptor limit stops the run
// at: the working directory's own open included (where the walk knows it only as ".").

TEST(DescriptorLimit, LinesAboutTheTallyNameItWhole) {
  TempDir board;
  const std::string whole = fs::canonical(board.path()).string();
  int about_tally = 0;
  for (rlim_t limit = 3; limit <= 12; ++limit) {
    board.clear();
    tally_of(board.path(), 0660, false);
    RunOptions options;
    options.before_exec = [limit] {
      const struct rlimit descriptors = {limit, limit};
      setrlimit(RLIMIT_NOFILE, &descriptors);
    };
    options.keep_errors = true;
    const std::string errors = run({"weekly"}, board.path(), options).errors;
    // Only the steps of the tally and of the count: "(0001:" and "(0002:".
    if (errors.find("(0001:") == std::string::npos && errors.find("(0002:") == std::string::npos)
      continue;
    ++about_tally;
    EXPECT_EQ(errors.rfind("wktally: " + whole, 0), 0u) << "limit " << limit << ": " << errors;
  }
  EXPECT_GT(about_tally, 0) << "no limit stopped the run at the tally";
}

}  // namespace
