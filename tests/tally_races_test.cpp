// Runs the built wktally where another user or program acts on the tally at the worst instant,
// each instant brought about for certain (strace holding a call back, /proc/locks showing the run
// blocked): a link or another user's file planted under a missing tally's name between the
// look-up and the open, a tally renamed over while the run waits for it, a file server that
// refuses the new tally's change of owner, and file servers' leases, let go late or never. Each
// run counts its call where it may, refuses before counting where it may not, and says which.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/instants.h"
#include "support/lease.h"
#include "support/program.h"
#include "support/records.h"
#include "support/system.h"
#include "support/users.h"

namespace {

using namespace wktally_test;
using Clock = std::chrono::steady_clock;

const std::string kBefore = record("01-15-1994", kSome);

// Why a test that needs root, nobody, daemon and strace cannot run here, or "".
std::string unavailable(const Users& users, const std::string& strace) {
  if (!users.why.empty()) return users.why;
  if (strace.empty()) return "strace missing or may not trace here";
  return "";
}

// The options of a run of `binary` under strace as root, or as nobody (strace then runs as
// nobody, and so does the run it starts, a copy of the program in `bin`); `program` is set to
// the program strace is to start.
RunOptions traced(const std::string& strace, bool as_nobody, const TempDir& bin,
                  std::string& program) {
  RunOptions options;
  program = as_nobody ? program_copy(bin) : WKTALLY_BINARY;
  options.binary = strace;
  options.as_nobody = as_nobody;
  return options;
}

// ---------------------------------------------------------------------------------------------
// A name planted under the missing tally's name in a shared directory (world-writable, not sticky,
// so the system's own protection of links there does not apply), after the run looked the name up
// and before it opens it: strace holds the open back until another user (daemon) has planted it.
// Her link is never followed to the file it names (the board's own elsewhere), not even opened: a
// file server's lease on that file is never broken (an open through the link would wait for it).
// Her file is never counted into. The run refuses at 0001:0001, before counting.

enum class Planted { kHerLink, kHerFile };

struct PlantCase {
  const char* name;
  bool as_nobody;
  Planted planted;
  const char* reason;
};
void PrintTo(const PlantCase& c, std::ostream* os) {
  *os << c.name;
}

class PlantedBeforeTheOpen : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantedBeforeTheOpen, IsNeverFollowedNorCountedInto) {
  const PlantCase& c = GetParam();
  const Users users;
  const std::string strace = usable_strace();
  if (!unavailable(users, strace).empty()) GTEST_SKIP() << unavailable(users, strace);
  TempDir shared, elsewhere, bin, logs;
  ASSERT_EQ(chmod(shared.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(logs.path().c_str(), 0777), 0);
  const Ids runner = c.as_nobody ? users.nobody : Ids{};
  // The board's own file elsewhere, which her link names.
  const std::string victim = elsewhere / "board.dat";
  write_bytes(victim, kBefore, 0644);
  give(victim, runner);
  LeaseHolder lease(victim, std::chrono::milliseconds(-1));
  const std::string leased = lease.next();
  ASSERT_EQ(leased, "L") << "no lease on the file her link names";
  const std::string tally = shared / "wktally.dat", trace = logs / "trace";

  std::string program;
  RunOptions options = traced(strace, c.as_nobody, bin, program);
  options.keep_errors = true;
  // The second call that names the tally: the open after the look-up.
  const Child child =
      start({"-f", "-qq", "-o", trace, "-P", "wktally.dat", "-e", "trace=openat", "-e",
             "inject=openat:delay_enter=1500000:when=2", "--", program, "weekly"},
            shared.path(), options);
  ASSERT_GT(child.pid, 0);
  // Its line shows when the held call begins.
  const bool held = wait_for_text(trace, "O_RDWR", child.pid);
  if (c.planted == Planted::kHerLink) {
    ASSERT_EQ(symlink(victim.c_str(), tally.c_str()), 0);
  } else {
    write_bytes(tally, kBefore, 0666);
  }
  give(tally, users.daemon);
  const Result r = finish(child);

  ASSERT_TRUE(held) << "the open was never held back:\n" << read_bytes(trace);
  EXPECT_EQ(r.code, 1) << read_bytes(trace);
  EXPECT_TRUE(same_bytes(r.out, kBanner + fatal_text("Path/File access error", "0001:0001")));
  EXPECT_EQ(r.errors, "wktally: " + fs::canonical(shared.path()).string() +
                          "/wktally.dat: " + c.reason + " (0001:0001)\n");
  EXPECT_TRUE(same_bytes(read_bytes(victim), kBefore)) << "counted into the file her link names";
  if (c.planted == Planted::kHerFile) {
    EXPECT_TRUE(same_bytes(read_bytes(tally), kBefore)) << "counted into her file";
  }
  EXPECT_EQ(entries(shared.path()), std::set<std::string>{"wktally.dat"});
}

INSTANTIATE_TEST_SUITE_P(
    Tally, PlantedBeforeTheOpen,
    ::testing::Values(PlantCase{"her_link_root", false, Planted::kHerLink,
                                "link of another user in a shared directory, not followed"},
                      PlantCase{"her_link_nobody", true, Planted::kHerLink,
                                "link of another user in a shared directory, not followed"},
                      PlantCase{"her_file_root", false, Planted::kHerFile,
                                "owned by another user in a shared directory"},
                      PlantCase{"her_file_nobody", true, Planted::kHerFile,
                                "owned by another user in a shared directory"}),
    case_name);

// ---------------------------------------------------------------------------------------------
// A tally renamed over while the run waits for another node's lock on it, the new file locked by
// another node too: once the old one is let go, the run opens the new one and waits for its lock
// as well (/proc/locks shows it blocked there), counting nothing into it until that lock is let
// go; then it counts its call there, once.

TEST(RenamedOverWhileWaiting, NewTallyIsLockedBeforeItIsCounted) {
  TempDir dir;
  const std::string tally = dir / "wktally.dat", fresh = dir / "fresh.dat";
  const std::string old_bytes = record("01-15-1994", kSome);
  const std::string new_bytes = record("02-02-2002", before_today(only_today(5)));
  write_bytes(tally, old_bytes, 0660);
  const int old_lock = hold_lock(tally);
  ASSERT_GE(old_lock, 0);
  const int old_file = open(tally.c_str(), O_RDONLY | O_CLOEXEC);  // to read it once replaced

  const Child child = start({"weekly"}, dir.path());
  ASSERT_GT(child.pid, 0);
  const ::testing::AssertionResult waited_old = lock_waiters(tally);
  write_bytes(fresh, new_bytes, 0660);
  const int new_lock = hold_lock(fresh);
  ASSERT_GE(new_lock, 0);
  ASSERT_EQ(rename(fresh.c_str(), tally.c_str()), 0);
  close(old_lock);
  const ::testing::AssertionResult waited_new = lock_waiters(tally);  // the new file's
  const std::string while_held = read_bytes(tally);
  close(new_lock);
  const Result r = finish(child);

  ASSERT_TRUE(waited_old) << "the run never waited for the first lock";
  EXPECT_TRUE(waited_new) << "the run did not wait for the lock of the tally put in its place";
  EXPECT_TRUE(same_bytes(while_held, new_bytes)) << "counted while another node held the lock";
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  EXPECT_TRUE(same_bytes(read_bytes(tally), record("02-02-2002", only_today(5))));
  std::string old_now(old_bytes.size() + 1, '\0');
  const ssize_t got = pread(old_file, old_now.data(), old_now.size(), 0);
  close(old_file);
  ASSERT_GE(got, 0);
  old_now.resize(static_cast<size_t>(got));
  EXPECT_TRUE(same_bytes(old_now, old_bytes)) << "the tally replaced was counted into";
}

// ---------------------------------------------------------------------------------------------
// Root creating the tally in the board user's directory hands it over; a file server that
// squashes root refuses the change of owner (strace makes fchown fail with EPERM). The run still
// counts its call: the tally stays as it was made. The bulletins go to a directory of root's, so
// that the tally's change of owner is the only one asked.

TEST(RootSquashed, RefusedHandOverStillCounts) {
  const Users users;
  const std::string strace = usable_strace();
  if (!unavailable(users, strace).empty()) GTEST_SKIP() << unavailable(users, strace);
  TempDir board, text;
  give(board.path(), users.nobody);
  RunOptions options;
  options.binary = strace;
  options.keep_errors = true;
  const auto [r, day] = on_one_day([&](const Today&) {
    board.clear();
    return run({"-f", "-qq", "-o", "/dev/null", "-e", "trace=fchown", "-e",
                "inject=fchown:error=EPERM", "--", WKTALLY_BINARY, text / "weekly"},
               board.path(), options);
  });

  EXPECT_EQ(r.code, 0) << r.errors;
  EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  EXPECT_TRUE(same_bytes(read_bytes(board / "wktally.dat"), record("", only_today(1, day))));
  EXPECT_EQ(r.errors, new_tally_notice(fs::canonical(board.path()).string()));
}

// ---------------------------------------------------------------------------------------------
// A file server's lease that is never let go, on the tally or on a bulletin rewritten in place
// (hard-linked into a display directory): the run gives up after its 10 seconds and says so, not
// "Resource temporarily unavailable". The tally's lease costs the call; the bulletin's, met when
// the bulletins are looked at before the lock, is reported once the call is counted.

struct KeptLeaseCase {
  const char* name;
  bool on_tally;
  const char* message;
  const char* address;
};
void PrintTo(const KeptLeaseCase& c, std::ostream* os) {
  *os << c.name;
}

class LeaseKept : public ::testing::TestWithParam<KeptLeaseCase> {};

TEST_P(LeaseKept, IsReportedAsALease) {
  const KeptLeaseCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hold a lease";
  TempDir dir;
  const std::string tally = dir / "wktally.dat", ans = dir / "text/WEEKLY.ANS";
  fs::create_directories(dir / "text");
  fs::create_directories(dir / "show");
  write_bytes(tally, kBefore, 0660);
  write_bytes(ans, "old ansi\r\n");
  write_bytes(dir / "text/WEEKLY.ASC", "old plain\r\n");
  fs::create_hard_link(ans, dir / "show/WEEKLY.ANS");
  fs::create_hard_link(dir / "text/WEEKLY.ASC", dir / "show/WEEKLY.ASC");
  const std::string leased = c.on_tally ? tally : ans;
  LeaseHolder holder(leased, std::chrono::milliseconds(-1));
  const std::string held = holder.next();
  if (held != "L") GTEST_SKIP() << held;

  RunOptions options;
  options.keep_errors = true;
  const Result r = run({"text/weekly"}, dir.path(), options);

  EXPECT_EQ(holder.next(), "B") << "the holder was never asked to let go";
  expect_fatal(r, c.message, c.address);
  const std::string shown = c.on_tally ? fs::canonical(dir.path()).string() + "/wktally.dat"
                                       : std::string("text/WEEKLY.ANS");
  EXPECT_EQ(r.errors, "wktally: " + shown + ": leased by another program for 10 seconds (" +
                          c.address + ")\n");
  // The tally's lease costs the call; the bulletin's comes once it is counted.
  EXPECT_EQ(calls_in(read_bytes(tally)), calls_in(kBefore) + (c.on_tally ? 0 : 1));
  EXPECT_EQ(read_bytes(ans), "old ansi\r\n");
}

INSTANTIATE_TEST_SUITE_P(Leases, LeaseKept,
                         ::testing::Values(KeptLeaseCase{"on_the_tally", true, "Permission denied",
                                                         "0001:0001"},
                                           KeptLeaseCase{"on_a_bulletin_in_place", false,
                                                         "Permission denied", "0003:0001"}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// A lease on the tally let go after 4 seconds, and then another node's read lock that is never
// let go: the wait for the lease and the wait for the lock share the one 10 s deadline from the
// run's start, so the run gives up 10 seconds after it began, not 10 seconds after the lease.

TEST(LeaseThenLock, EndByTheOneDeadline) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hold a lease";
  TempDir dir;
  const std::string tally = dir / "wktally.dat";
  write_bytes(tally, kBefore, 0660);
  // Another node's read lock, on a descriptor open for reading alone, which leaves room for the
  // lease.
  const int lock_fd = open(tally.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock_fd, 0);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(lock_fd, F_OFD_SETLK, &lock), 0);
  LeaseHolder holder(tally, std::chrono::milliseconds(4000));
  const std::string held = holder.next();
  if (held != "L") GTEST_SKIP() << held;

  const Clock::time_point began = Clock::now();
  const Result r = run({"weekly"}, dir.path());
  const double seconds = seconds_since(began);
  close(lock_fd);

  EXPECT_EQ(holder.next(), "B") << "the holder was never asked to let go";
  EXPECT_FALSE(holder.next().empty()) << "the holder never let go";
  expect_fatal(r, "Permission denied", "0001:0002");
  expect_lock_wait(seconds);
  EXPECT_TRUE(same_bytes(read_bytes(tally), kBefore));
}

// ---------------------------------------------------------------------------------------------
// A lease on the tally let go 300 ms after the run asks: the run asks again every few milliseconds
// meanwhile, so it goes on within about 50 ms of the release. strace's time stamps show the
// refused opens (EAGAIN): their usual spacing, the median, is the most a run can lag behind the
// release, however loaded the machine (a load only stretches some of them).

TEST(LeaseLetGo, IsFollowedWithinAbout50Milliseconds) {
  const std::string strace = usable_strace();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hold a lease";
  if (strace.empty()) GTEST_SKIP() << "strace missing or may not trace here";
  TempDir dir, logs;
  const std::string tally = dir / "wktally.dat", trace = logs / "trace";
  write_bytes(tally, kBefore, 0660);
  LeaseHolder holder(tally, std::chrono::milliseconds(300));
  const std::string held = holder.next();
  if (held != "L") GTEST_SKIP() << held;
  RunOptions options;
  options.binary = strace;

  const Result r = run({"-f", "-qq", "-ttt", "-o", trace, "-P", "wktally.dat", "-e", "trace=openat",
                        "--", WKTALLY_BINARY, "RESET"},
                       dir.path(), options);

  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(holder.next(), "B") << "the holder was never asked to let go";
  std::vector<double> refused;
  std::istringstream lines(read_bytes(trace));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("EAGAIN") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string pid;
    double at = 0;
    fields >> pid >> at;
    refused.push_back(at);
  }
  ASSERT_GE(refused.size(), 3u) << "the run did not wait for the lease:\n" << read_bytes(trace);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < refused.size(); ++i) gaps.push_back(refused[i] - refused[i - 1]);
  const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
  std::nth_element(gaps.begin(), middle, gaps.end());
  EXPECT_LT(*middle, 0.05) << "the opens refused for the lease are too far apart";
}

}  // namespace
