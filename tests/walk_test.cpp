// Runs the built wktally binary where another user (daemon) may write a directory on a
// bulletin's way: the directories a board's own link passes through, a bulletin directory where
// she plants names in other letter cases, world-writable directories sticky or not, and names
// planted or swapped while the run waits for the tally lock. Each run is made as root and as
// nobody, the board's user. Nothing of hers is followed, written or removed, both bulletins end
// alike (both new, or both as they were), and the line on standard error is one printable line
// whatever the names hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/program.h"

namespace {

using namespace wktally_test;

enum class Runner { kRoot, kNobody };

// Every test here needs root to give entries to daemon and to run as nobody. Links are planted
// with fs.protected_symlinks at 0, so that the kernel's own rule never stands in for the run's.
class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    const Users users;
    if (!users.why.empty()) GTEST_SKIP() << users.why;
    nobody_ = users.nobody.uid;
    nogroup_ = users.nobody.gid;
    daemon_ = users.daemon.uid;
    if (!symlinks_.ok()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
  }

  uid_t self(Runner runner) const { return runner == Runner::kNobody ? nobody_ : 0; }

  // Gives `path` itself (not what a link names) to `uid`, with nobody's group.
  void give(const std::string& path, uid_t uid) const {
    ASSERT_EQ(lchown(path.c_str(), uid, nogroup_), 0) << path;
  }

  // A directory `path` of `uid` with `mode`.
  void directory(const std::string& path, uid_t uid, mode_t mode) const {
    fs::create_directories(path);
    give(path, uid);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  }

  // A file `path` of `uid` holding `bytes`, mode 0644.
  void file(const std::string& path, uid_t uid, const std::string& bytes) const {
    write_bytes(path, bytes);
    give(path, uid);
  }

  // A link `path` of `uid` to `to`.
  void link(const std::string& to, const std::string& path, uid_t uid) const {
    fs::create_symlink(to, path);
    give(path, uid);
  }

  // The working directory and its tally, the board's, for a run by `runner`.
  void board(Runner runner) const {
    give(work_.path(), self(runner));
    file(work_ / "wktally.dat", self(runner), before_);
  }

  // Options that run the program as `runner`, its standard error kept in the result.
  RunOptions options(Runner runner) const {
    RunOptions o;
    if (runner == Runner::kNobody) {
      o.binary = program_copy(bin_);
      o.as_nobody = true;
    }
    o.keep_errors = true;
    return o;
  }

  // The call counted, and the run refused the bulletins at 0003:0001 with `path` and `reason`.
  void expect_refused(const Result& r, const std::string& path, const char* reason) const {
    EXPECT_TRUE(same_bytes(read_bytes(work_ / "wktally.dat"), after_));
    expect_fatal(r, "Path/File access error", "0003:0001");
    EXPECT_EQ(r.errors, error_line(path, reason, "0003:0001"));
  }

  // The call counted, and both bulletins charted.
  void expect_written(const Result& r, const std::string& ans, const std::string& asc) const {
    EXPECT_TRUE(same_bytes(read_bytes(work_ / "wktally.dat"), after_));
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(same_bytes(r.out, kCountingOut));
    EXPECT_EQ(r.errors, "");
    expect_bulletins(ans, asc, after_);
  }

  Sysctl symlinks_{"fs/protected_symlinks", "0"};
  uid_t nobody_ = 0, daemon_ = 0;
  gid_t nogroup_ = 0;
  TempDir work_, elsewhere_, bin_;
  const std::string before_ = record("01-15-1994", before_today(kSome));
  const std::string after_ = record("01-15-1994", kSome);
};

template <typename Param>
class WalkWith : public Walk, public ::testing::WithParamInterface<Param> {};

const std::string kOldAnsi = "old ansi\r\n", kOldPlain = "old plain\r\n", kVictim = "victim\n",
                  kHers = "hers\n";

// ---------------------------------------------------------------------------------------------
// The board's own link text/WEEKLY.ANS leads to S/pub/WEEKLY.ANS, S a directory anyone may write.
// What stands at S/pub is looked at under the rule like any entry typed in the path: another
// user's link there, or her directory, is never passed through to the file it leads to (a file of
// the board user's, which her link names).

enum class Pub {
  kHerLinkToHerDirectory,  // S/pub her link to a directory of hers, holding her link to a victim
  kHerDirectory,           // S/pub her directory, holding her link to a victim
  kOwnDirectory,           // S/pub the board's own directory: the bulletin is made there
};

struct LinkTargetCase {
  const char* name;
  Runner runner;
  mode_t shared_mode;
  Pub pub;
};
void PrintTo(const LinkTargetCase& c, std::ostream* os) {
  *os << c.name;
}

using DirectoryInALinksTarget = WalkWith<LinkTargetCase>;

TEST_P(DirectoryInALinksTarget, IsUnderTheRule) {
  const LinkTargetCase& c = GetParam();
  const uid_t me = self(c.runner);
  board(c.runner);
  const std::string shared = work_ / "S", text = work_ / "text";
  directory(shared, 0, c.shared_mode);
  directory(text, me, 0755);
  give(elsewhere_.path(), me);
  file(elsewhere_ / "victim", me, kVictim);
  link(shared + "/pub/WEEKLY.ANS", text + "/WEEKLY.ANS", me);
  file(text + "/WEEKLY.ASC", me, kOldPlain);
  const std::string hers = c.pub == Pub::kHerDirectory ? shared + "/pub" : elsewhere_ / "hers";
  if (c.pub == Pub::kOwnDirectory) {
    directory(shared + "/pub", me, 0755);
  } else {
    directory(hers, daemon_, 0755);
    link(elsewhere_ / "victim", hers + "/WEEKLY.ANS", daemon_);
    if (c.pub == Pub::kHerLinkToHerDirectory) link(hers, shared + "/pub", daemon_);
  }

  const Result r = run({"text/weekly"}, work_.path(), options(c.runner));

  if (c.pub == Pub::kOwnDirectory) {
    expect_written(r, shared + "/pub/WEEKLY.ANS", text + "/WEEKLY.ASC");
  } else {
    expect_refused(r, shared + "/pub",
                   c.pub == Pub::kHerLinkToHerDirectory ? kLinkReason : kEntryReason);
    EXPECT_TRUE(same_bytes(read_bytes(text + "/WEEKLY.ASC"), kOldPlain));
  }
  EXPECT_TRUE(same_bytes(read_bytes(elsewhere_ / "victim"), kVictim));
  EXPECT_EQ(fs::read_symlink(text + "/WEEKLY.ANS").string(), shared + "/pub/WEEKLY.ANS");
  EXPECT_FALSE(has_temp_file(work_.path()));
  EXPECT_FALSE(has_temp_file(elsewhere_.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Links, DirectoryInALinksTarget,
    ::testing::Values(
        LinkTargetCase{"root_her_link_sticky", Runner::kRoot, 01777, Pub::kHerLinkToHerDirectory},
        LinkTargetCase{"root_her_link_not_sticky", Runner::kRoot, 0777,
                       Pub::kHerLinkToHerDirectory},
        LinkTargetCase{"root_her_directory", Runner::kRoot, 01777, Pub::kHerDirectory},
        LinkTargetCase{"root_own_directory", Runner::kRoot, 01777, Pub::kOwnDirectory},
        LinkTargetCase{"nobody_her_link_sticky", Runner::kNobody, 01777,
                       Pub::kHerLinkToHerDirectory},
        LinkTargetCase{"nobody_her_link_not_sticky", Runner::kNobody, 0777,
                       Pub::kHerLinkToHerDirectory},
        LinkTargetCase{"nobody_her_directory", Runner::kNobody, 01777, Pub::kHerDirectory},
        LinkTargetCase{"nobody_own_directory", Runner::kNobody, 0777, Pub::kOwnDirectory}),
    case_name);

// ---------------------------------------------------------------------------------------------
// The board's bulletins weekly.ans and weekly.asc in a directory anyone may write, where another
// user planted names equal to them ignoring case, the upper-case one the run tries first among
// them: passed over for the board's own. Where the board has none, hers is refused.

struct CaseCase {
  const char* name;
  Runner runner;
  mode_t mode;
  const char* ansi_plant;  // her entry beside the board's weekly.ans
  bool plant_is_link;      // a link to a file of the board's instead of a file of hers
  bool boards_own;         // the board's weekly.ans and weekly.asc are there
};
void PrintTo(const CaseCase& c, std::ostream* os) {
  *os << c.name;
}

using PlantedCaseVariant = WalkWith<CaseCase>;

TEST_P(PlantedCaseVariant, IsPassedOverForTheBoardsOwn) {
  const CaseCase& c = GetParam();
  const uid_t me = self(c.runner);
  board(c.runner);
  const std::string text = work_ / "text";
  directory(text, 0, c.mode);
  give(elsewhere_.path(), me);
  file(elsewhere_ / "victim", me, kVictim);
  if (c.boards_own) {
    file(text + "/weekly.ans", me, kOldAnsi);
    file(text + "/weekly.asc", me, kOldPlain);
  }
  const std::string plant = text + "/" + c.ansi_plant;
  if (c.plant_is_link) {
    link(elsewhere_ / "victim", plant, daemon_);
  } else {
    file(plant, daemon_, kHers);
  }
  file(text + "/Weekly.asc", daemon_, kHers);  // and one for the plain bulletin, always a file

  const Result r = run({"text/weekly"}, work_.path(), options(c.runner));

  if (c.boards_own) {
    expect_written(r, text + "/weekly.ans", text + "/weekly.asc");
  } else {
    expect_refused(r, std::string("text/") + c.ansi_plant,
                   c.plant_is_link ? kLinkReason : kEntryReason);
  }
  if (c.plant_is_link) {
    EXPECT_EQ(fs::read_symlink(plant).string(), elsewhere_ / "victim");
  } else {
    EXPECT_TRUE(same_bytes(read_bytes(plant), kHers));
  }
  EXPECT_TRUE(same_bytes(read_bytes(text + "/Weekly.asc"), kHers));
  EXPECT_TRUE(same_bytes(read_bytes(elsewhere_ / "victim"), kVictim));
  EXPECT_EQ(entries(text).size(), c.boards_own ? 4u : 2u);  // nothing made, no temp file left
}

INSTANTIATE_TEST_SUITE_P(
    Case, PlantedCaseVariant,
    ::testing::Values(
        CaseCase{"root_upper_case_file", Runner::kRoot, 01777, "WEEKLY.ANS", false, true},
        CaseCase{"root_mixed_case_file", Runner::kRoot, 01777, "Weekly.ans", false, true},
        CaseCase{"root_upper_case_link", Runner::kRoot, 0777, "WEEKLY.ANS", true, true},
        CaseCase{"root_only_hers", Runner::kRoot, 01777, "WEEKLY.ANS", false, false},
        CaseCase{"nobody_upper_case_file", Runner::kNobody, 0777, "WEEKLY.ANS", false, true},
        CaseCase{"nobody_mixed_case_link", Runner::kNobody, 01777, "Weekly.ans", true, true},
        CaseCase{"nobody_only_hers", Runner::kNobody, 0777, "Weekly.ans", true, false}),
    case_name);

// ---------------------------------------------------------------------------------------------
// A bulletin that is a link, in a bulletin directory anyone may write (root's), sticky or not:
// followed only when it is the run's own or the directory owner's.

struct ModeCase {
  const char* name;
  Runner runner;
  mode_t mode;
  bool hers;  // the link is daemon's; else the run's own (or, for nobody, root's: the owner's)
};
void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << c.name;
}

using LinkInWorldWritableDirectory = WalkWith<ModeCase>;

TEST_P(LinkInWorldWritableDirectory, IsFollowedOnlyWhenTrusted) {
  const ModeCase& c = GetParam();
  const uid_t me = self(c.runner);
  board(c.runner);
  const std::string text = work_ / "text";
  directory(text, 0, c.mode);
  give(elsewhere_.path(), me);
  file(elsewhere_ / "victim", me, kVictim);
  link(elsewhere_ / "victim", text + "/WEEKLY.ANS", c.hers ? daemon_ : 0);
  file(text + "/WEEKLY.ASC", me, kOldPlain);

  const Result r = run({"text/weekly"}, work_.path(), options(c.runner));

  if (c.hers) {
    expect_refused(r, "text/WEEKLY.ANS", kLinkReason);
    EXPECT_TRUE(same_bytes(read_bytes(elsewhere_ / "victim"), kVictim));
    EXPECT_TRUE(same_bytes(read_bytes(text + "/WEEKLY.ASC"), kOldPlain));
  } else {
    expect_written(r, elsewhere_ / "victim", text + "/WEEKLY.ASC");
  }
  EXPECT_EQ(fs::read_symlink(text + "/WEEKLY.ANS").string(), elsewhere_ / "victim");
  EXPECT_FALSE(has_temp_file(work_.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LinkInWorldWritableDirectory,
    ::testing::Values(ModeCase{"root_hers_sticky", Runner::kRoot, 01777, true},
                      ModeCase{"root_hers_not_sticky", Runner::kRoot, 0777, true},
                      ModeCase{"root_own_sticky", Runner::kRoot, 01777, false},
                      ModeCase{"root_own_not_sticky", Runner::kRoot, 0777, false},
                      ModeCase{"nobody_hers_sticky", Runner::kNobody, 01777, true},
                      ModeCase{"nobody_hers_not_sticky", Runner::kNobody, 0777, true},
                      ModeCase{"nobody_owners_sticky", Runner::kNobody, 01777, false},
                      ModeCase{"nobody_owners_not_sticky", Runner::kNobody, 0777, false}),
    case_name);

// ---------------------------------------------------------------------------------------------
// A working directory anyone may write (root's, sticky or not), the board's tally in it: the first
// component of the bulletins' path is an entry there like any other. Another user's directory or
// link is refused; the run's own directory is used.

enum class First { kHerDirectory, kHerLink, kOwnDirectory };

struct SharedWorkCase {
  const char* name;
  Runner runner;
  mode_t mode;  // of the working directory
  First first;  // what `text` is
};
void PrintTo(const SharedWorkCase& c, std::ostream* os) {
  *os << c.name;
}

using FirstComponentInASharedWorkingDirectory = WalkWith<SharedWorkCase>;

TEST_P(FirstComponentInASharedWorkingDirectory, IsUnderTheRule) {
  const SharedWorkCase& c = GetParam();
  const uid_t me = self(c.runner);
  directory(work_.path(), 0, c.mode);
  file(work_ / "wktally.dat", me, before_);
  const std::string text = work_ / "text";
  give(elsewhere_.path(), me);
  switch (c.first) {
    case First::kHerDirectory:
      directory(text, daemon_, 0777);
      break;
    case First::kHerLink:
      link(elsewhere_.path(), text, daemon_);
      break;
    case First::kOwnDirectory:
      directory(text, me, 0755);
      break;
  }

  const Result r = run({"text/weekly"}, work_.path(), options(c.runner));

  if (c.first == First::kOwnDirectory) {
    expect_written(r, text + "/WEEKLY.ANS", text + "/WEEKLY.ASC");
  } else {
    expect_refused(r, "text", c.first == First::kHerLink ? kLinkReason : kEntryReason);
    EXPECT_EQ(entries(elsewhere_.path()), std::set<std::string>{});
    if (c.first == First::kHerDirectory) {
      EXPECT_EQ(entries(text), std::set<std::string>{});
    }
  }
  EXPECT_FALSE(has_temp_file(work_.path()));
}

INSTANTIATE_TEST_SUITE_P(
    SharedWork, FirstComponentInASharedWorkingDirectory,
    ::testing::Values(
        SharedWorkCase{"root_her_directory_sticky", Runner::kRoot, 01777, First::kHerDirectory},
        SharedWorkCase{"root_her_directory", Runner::kRoot, 0777, First::kHerDirectory},
        SharedWorkCase{"root_her_link_sticky", Runner::kRoot, 01777, First::kHerLink},
        SharedWorkCase{"root_own_directory_sticky", Runner::kRoot, 01777, First::kOwnDirectory},
        SharedWorkCase{"nobody_her_directory_sticky", Runner::kNobody, 01777, First::kHerDirectory},
        SharedWorkCase{"nobody_her_link", Runner::kNobody, 0777, First::kHerLink},
        SharedWorkCase{"nobody_own_directory", Runner::kNobody, 0777, First::kOwnDirectory}),
    case_name);

// ---------------------------------------------------------------------------------------------
// A name planted, or a bulletin swapped, in a shared bulletin directory while the run waits for
// the tally lock (another node holds it; the test plants, then lets go). What the run finds then
// is looked at once more under the same rule: another user's entry is refused before either
// bulletin changes and is left as it is; the board's own is gone on with.

enum class Change {
  kHerFile,      // her file under the plain bulletin's missing name
  kHerLink,      // her link to a file of the board's under that name
  kOwnFile,      // the board's own file under that name
  kHerSwap,      // the board's existing plain bulletin renamed over by her file
  kOwnFifoSwap,  // ... by a FIFO of the board's
  kOwnSwap,      // ... by a file of the board's
};

// The plain bulletin at the look-up.
enum class Plain {
  kMissing,
  kOwn,             // the board's, mode 0644
  kRootsForNobody,  // root's, mode 0666, the directory owner's: a run as nobody rewrites it in
                    // place
};

struct WindowCase {
  const char* name;
  Runner runner;
  Change change;
  Plain plain;
  const char* reason;  // why the run refuses; null when both bulletins are written
  bool names_taken;    // every new-file name of the board's is hers: the plain one is made in place
};
void PrintTo(const WindowCase& c, std::ostream* os) {
  *os << c.name;
}

using ChangeDuringTheLockWait = WalkWith<WindowCase>;

TEST_P(ChangeDuringTheLockWait, IsLookedAtOnceMoreUnderTheRule) {
  const WindowCase& c = GetParam();
  const uid_t me = self(c.runner);
  board(c.runner);
  const std::string text = work_ / "text", ans = text + "/WEEKLY.ANS", asc = text + "/WEEKLY.ASC";
  directory(text, 0, 01777);
  give(elsewhere_.path(), me);
  file(elsewhere_ / "victim", me, kVictim);
  file(ans, me, kOldAnsi);
  if (c.plain != Plain::kMissing) {
    file(asc, c.plain == Plain::kOwn ? me : 0, kOldPlain);
    ASSERT_EQ(chmod(asc.c_str(), c.plain == Plain::kOwn ? 0644 : 0666), 0);
  }
  std::vector<std::string> taken;
  for (int number = 0; c.names_taken && number < 8; ++number) {
    taken.push_back(text + "/" + new_file_name(work_ / "wktally.dat", "WEEKLY.ASC", number));
    file(taken.back(), daemon_, kHers);
  }
  const int lock = hold_lock(work_ / "wktally.dat");
  ASSERT_GE(lock, 0) << std::strerror(errno);

  const Child child = start({"text/weekly"}, work_.path(), options(c.runner));
  ASSERT_TRUE(lock_waiters(work_ / "wktally.dat"));
  const std::string swap = text + "/swap";
  switch (c.change) {
    case Change::kHerFile:
    case Change::kHerSwap:
      file(swap, daemon_, kHers);
      break;
    case Change::kOwnFile:
    case Change::kOwnSwap:
      file(swap, me, "own\r\n");
      break;
    case Change::kHerLink:
      link(elsewhere_ / "victim", swap, daemon_);
      break;
    case Change::kOwnFifoSwap:
      ASSERT_EQ(mkfifo(swap.c_str(), 0666), 0);
      give(swap, me);
      break;
  }
  ASSERT_EQ(rename(swap.c_str(), asc.c_str()), 0);
  close(lock);
  const Result r = finish(child);

  if (c.reason == nullptr) {
    expect_written(r, ans, asc);
  } else {
    expect_refused(r, "text/WEEKLY.ASC", c.reason);
    // Both as they were: the ANSI bulletin untouched, hers left as she made it.
    EXPECT_TRUE(same_bytes(read_bytes(ans), kOldAnsi));
    if (c.change == Change::kHerLink) {
      EXPECT_EQ(fs::read_symlink(asc).string(), elsewhere_ / "victim");
    } else if (c.change == Change::kOwnFifoSwap) {
      EXPECT_TRUE(fs::is_fifo(asc));
    } else {
      EXPECT_TRUE(same_bytes(read_bytes(asc), kHers));
    }
  }
  EXPECT_TRUE(same_bytes(read_bytes(elsewhere_ / "victim"), kVictim));
  for (const std::string& name : taken) EXPECT_TRUE(same_bytes(read_bytes(name), kHers)) << name;
  EXPECT_EQ(entries(text).size(), 2u + taken.size());  // no temp file left, nothing else made
}

INSTANTIATE_TEST_SUITE_P(
    Window, ChangeDuringTheLockWait,
    ::testing::Values(
        WindowCase{"root_her_file_planted", Runner::kRoot, Change::kHerFile, Plain::kMissing,
                   kEntryReason, false},
        WindowCase{"root_her_link_planted", Runner::kRoot, Change::kHerLink, Plain::kMissing,
                   kLinkReason, false},
        WindowCase{"root_own_file_planted", Runner::kRoot, Change::kOwnFile, Plain::kMissing,
                   nullptr, false},
        WindowCase{"root_her_file_swapped_in", Runner::kRoot, Change::kHerSwap, Plain::kOwn,
                   kEntryReason, false},
        WindowCase{"root_fifo_swapped_in", Runner::kRoot, Change::kOwnFifoSwap, Plain::kOwn,
                   "not a regular file", false},
        WindowCase{"root_own_file_swapped_in", Runner::kRoot, Change::kOwnSwap, Plain::kOwn,
                   nullptr, false},
        // No new file can be made: the missing plain bulletin is created in place.
        WindowCase{"root_her_file_planted_names_taken", Runner::kRoot, Change::kHerFile,
                   Plain::kMissing, kEntryReason, true},
        WindowCase{"nobody_her_file_planted", Runner::kNobody, Change::kHerFile, Plain::kMissing,
                   kEntryReason, false},
        WindowCase{"nobody_her_link_planted", Runner::kNobody, Change::kHerLink, Plain::kMissing,
                   kLinkReason, false},
        WindowCase{"nobody_own_file_planted", Runner::kNobody, Change::kOwnFile, Plain::kMissing,
                   nullptr, false},
        WindowCase{"nobody_her_file_swapped_in", Runner::kNobody, Change::kHerSwap, Plain::kOwn,
                   kEntryReason, false},
        WindowCase{"nobody_fifo_swapped_in", Runner::kNobody, Change::kOwnFifoSwap, Plain::kOwn,
                   "not a regular file", false},
        WindowCase{"nobody_own_file_swapped_in", Runner::kNobody, Change::kOwnSwap, Plain::kOwn,
                   nullptr, false},
        WindowCase{"nobody_her_file_planted_names_taken", Runner::kNobody, Change::kHerFile,
                   Plain::kMissing, kEntryReason, true},
        // The plain bulletin root's, rewritten in place by nobody: her file swapped in is not.
        WindowCase{"nobody_her_file_swapped_in_for_in_place", Runner::kNobody, Change::kHerSwap,
                   Plain::kRootsForNobody, kEntryReason, false}),
    case_name);

// The plain bulletin's name taken by another user later still, after that look, while the ANSI
// bulletin is being renamed into place (strace holds the run at that rename): her file planted
// under the missing name, or renamed over the plain bulletin there. The plain one is never renamed
// over her file (nor her file let go of, where it is exchanged out), and the ANSI one is taken
// back, so both stay as they were. Skipped without strace, or where it may not trace.

struct LateChangeCase {
  const char* name;
  bool plain_exists;  // the plain bulletin there, her file renamed over it; else planted
};
void PrintTo(const LateChangeCase& c, std::ostream* os) {
  *os << c.name;
}

using NameTakenJustBeforeTheRenames = WalkWith<LateChangeCase>;

TEST_P(NameTakenJustBeforeTheRenames, LeavesBothAsTheyWere) {
  const LateChangeCase& c = GetParam();
  const std::string strace = usable_strace();
  if (strace.empty()) GTEST_SKIP() << "strace missing or may not trace here";
  board(Runner::kRoot);
  const std::string text = work_ / "text", ans = text + "/WEEKLY.ANS", asc = text + "/WEEKLY.ASC";
  directory(text, 0, 01777);
  file(ans, 0, kOldAnsi);
  if (c.plain_exists) file(asc, 0, kOldPlain);
  RunOptions o = options(Runner::kRoot);
  o.binary = strace;
  // The run's first renameat2 is the ANSI bulletin's: held 2 s before it starts.
  const Child child =
      start({"-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
             "inject=renameat2:delay_enter=2000000:when=1", "--", WKTALLY_BINARY, "text/weekly"},
            work_.path(), o);
  // The run is held there once the kernel shows it entering renameat2 (/proc/PID/syscall).
  bool held = false;
  const auto end = std::chrono::steady_clock::now() + kInstantWait;
  while (!held && std::chrono::steady_clock::now() < end) {
    for (const pid_t run : children_of(child.pid)) {
      const std::string call = read_bytes("/proc/" + std::to_string(run) + "/syscall");
      held = held || call.rfind(std::to_string(SYS_renameat2) + " ", 0) == 0;
    }
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(held) << "the run never came to its first renameat2";
  const std::string swap = text + "/swap";
  file(c.plain_exists ? swap : asc, daemon_, kHers);
  if (c.plain_exists) {
    ASSERT_EQ(rename(swap.c_str(), asc.c_str()), 0);
  }
  const Result r = finish(child);

  expect_refused(r, "text/WEEKLY.ASC", kEntryReason);
  EXPECT_TRUE(same_bytes(read_bytes(ans), kOldAnsi));
  EXPECT_TRUE(same_bytes(read_bytes(asc), kHers));
  EXPECT_EQ(entries(text).size(), 2u);  // no temp file left, nothing else made
}

INSTANTIATE_TEST_SUITE_P(Late, NameTakenJustBeforeTheRenames,
                         ::testing::Values(LateChangeCase{"planted_under_missing_name", false},
                                           LateChangeCase{"renamed_over_plain_bulletin", true}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// The line on standard error for a failure whose path a link made: the board's WEEKLY.ANS leads
// into a directory that is not there, named with bytes a terminal or a log reader would act on.
// The line is one line of printable text, in which they read as octal escapes; a long path is cut
// in the middle. The console's report is the usual one.

struct LineCase {
  const char* name;
  Runner runner;
  std::string missing;  // the directory the link leads into, which is not there
  std::string shown;    // how the line shows the path to it
};
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

using ErrorLine = WalkWith<LineCase>;

TEST_P(ErrorLine, IsOnePrintableLine) {
  const LineCase& c = GetParam();
  const uid_t me = self(c.runner);
  board(c.runner);
  const std::string deep = std::string(150, 'd');  // an existing directory on the way
  directory(work_ / deep, me, 0755);
  link(deep + "/" + c.missing + "/x", work_ / "WEEKLY.ANS", me);

  const Result r = run({"weekly"}, work_.path(), options(c.runner));

  EXPECT_TRUE(same_bytes(read_bytes(work_ / "wktally.dat"), after_));
  expect_fatal(r, "Path not found", "0003:0001");
  EXPECT_TRUE(same_bytes(r.errors, error_line(c.shown, "No such file or directory", "0003:0001")));
  const std::string line = r.errors;
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

const std::string kDeep(150, 'd');

INSTANTIATE_TEST_SUITE_P(
    Names, ErrorLine,
    ::testing::Values(LineCase{"root_newline_and_forged_line", Runner::kRoot,
                               "a\nwktally: all is well (0000:0000)",
                               kDeep + "/a\\012wktally: all is well (0000:0000)"},
                      LineCase{"nobody_escape_osc_and_bell", Runner::kNobody,
                               "\x1b]0;owned\x07\x1b[2J", kDeep + "/\\033]0;owned\\007\\033[2J"},
                      LineCase{"root_invalid_utf8_and_backslash", Runner::kRoot, "\xff\xc0\xaf\\x",
                               kDeep + "/\\377\\300\\257\\\\x"},
                      LineCase{"nobody_valid_utf8_kept", Runner::kNobody,
                               "Gr\xc3\xbc\xc3\x9f"
                               "e",
                               kDeep + "/Gr\xc3\xbc\xc3\x9f"
                                       "e"},
                      // 150 + 1 + 200 bytes: the first 126 and the last 127 around "...".
                      LineCase{"root_300_bytes_cut", Runner::kRoot, std::string(200, 'm') + "\x07",
                               std::string(126, 'd') + "..." + std::string(126, 'm') + "\\007"},
                      LineCase{"nobody_300_bytes_cut", Runner::kNobody, std::string(200, 'm'),
                               std::string(126, 'd') + "..." + std::string(127, 'm')}),
    case_name);

}  // namespace
