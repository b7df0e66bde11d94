// Runs the built wktally binary in surroundings a board (or someone on it) can make hostile:
// standard descriptors closed, bulletin names planted as links, a tally that is no regular file,
// inherited signal masks and dispositions, a file-size limit, runs killed half way, a tally
// renamed over while runs wait, a crowded directory and one that cannot be listed. Each run must
// count its call (or refuse before counting), report the fault, and leave every file whole.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"

namespace {

using namespace wktally_test;

// ---------------------------------------------------------------------------------------------
// Files and trees.

std::string link_target(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec)) ? fs::read_symlink(path, ec).string()
                                                      : "(not a link)";
}

// True for a name ending .ANS (in any case), false for .ASC.
bool ansi_name(const std::string& name) {
  return name.back() == 'S' || name.back() == 's';
}

// ---------------------------------------------------------------------------------------------
// Starting the program with an inherited state of the test's choosing.

// Starts the program as start() does (stdin /dev/null, stdout a pipe, default signal actions,
// nothing blocked), in a process group of its own, then calls `prepare` in the child just
// before the exec: the place to close a descriptor, block or ignore a signal, or set a limit.
Child launch(const std::vector<std::string>& args, const std::string& cwd,
             const std::function<void()>& prepare, RunOptions options = {}) {
  options.own_group = true;
  options.before_exec = prepare;
  return start(args, cwd, options);
}

// ---------------------------------------------------------------------------------------------
// Standard descriptors closed on entry. A file the run opens must not land on 0, 1 or 2,
// where console output (or a read of the keyboard) would go to it.

class ClosedStandardDescriptors : public ::testing::TestWithParam<int> {};  // bit n: fd n closed

TEST_P(ClosedStandardDescriptors, CallIsCountedAndNoFileGetsConsoleText) {
  const int closed = GetParam();
  TempDir dir;
  write_bytes(dir / "wktally.dat", record("01-15-1994", before_today(kSome)));
  write_bytes(dir / "WEEKLY.ANS", "old ansi\r\n");

  const Result r = finish(launch({"weekly"}, dir.path(), [closed] {
    for (int fd = 0; fd < 3; ++fd)
      if (closed & (1 << fd)) close(fd);
  }));

  EXPECT_EQ(r.code, 0);
  if (!(closed & 2)) {
    EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  }
  const std::string rec = record("01-15-1994", kSome);
  EXPECT_TRUE(same_bytes(read_bytes(dir / "wktally.dat"), rec));
  expect_bulletins(dir / "WEEKLY.ANS", dir / "WEEKLY.ASC", rec);
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
}

INSTANTIATE_TEST_SUITE_P(Combinations, ClosedStandardDescriptors, ::testing::Range(1, 8),
                         [](const auto& test) {
                           std::string name;
                           for (int fd = 0; fd < 3; ++fd)
                             if (test.param & (1 << fd))
                               name +=
                                   (name.empty() ? "" : "_") + std::string(fd == 0   ? "stdin"
                                                                           : fd == 1 ? "stdout"
                                                                                     : "stderr");
                           return name;
                         });

// ---------------------------------------------------------------------------------------------
// Links planted in a sticky, world-writable directory (a board kept in /tmp, say). Root's run
// follows such a link only when the link's owner is root or the directory's owner; a link
// another user planted there could otherwise make root replace any file on the system. "Root" is
// the effective user: a copy of the program set-user-ID to another user runs as that one. A
// directory only world-writable is shared as well; one only sticky is not.

enum class Who { kRoot, kNobody, kStranger };
enum class Aim { kVictim, kTally, kNewFile, kSecondLink };

struct PlantCase {
  const char* name;
  const char* link;  // the bulletin name that is a link
  Aim aim;
  Who dir_owner, link_owner;
  bool followed;
  mode_t dir_mode = 01777;
  // Who starts the run, and whom it runs as: when they differ, a copy of the program
  // set-user-ID to `effective` is started by `real`.
  Who real = Who::kRoot, effective = Who::kRoot;
};
void PrintTo(const PlantCase& c, std::ostream* os) {
  *os << c.name;
}

class LinkInStickyDirectory : public ::testing::TestWithParam<PlantCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's links";
    const std::optional<Ids> nobody = ids_of("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    nobody_ = nobody->uid;
  }
  uid_t uid_of(Who who) const {
    return who == Who::kRoot ? 0 : who == Who::kNobody ? nobody_ : 54321;
  }

  uid_t nobody_ = 0;
};

TEST_P(LinkInStickyDirectory, IsFollowedOnlyWhenItsOwnerMayBeTrusted) {
  const PlantCase& c = GetParam();
  TempDir board, elsewhere, bin;
  RunOptions options;
  if (c.real != c.effective) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitized build's leak check cannot look at a set-user-ID process, and fails its exit.
    GTEST_SKIP() << "a set-user-ID copy of a sanitized build cannot end cleanly";
#endif
    const std::string why = as_nobody(bin, options);  // the copy, and runuser when real is nobody
    if (!why.empty()) GTEST_SKIP() << why;
    options.as_nobody = c.real == Who::kNobody;
    ASSERT_EQ(chown(options.binary.c_str(), uid_of(c.effective), uid_of(c.effective)), 0);
    ASSERT_EQ(chmod(options.binary.c_str(), 04755), 0);
  }
  // What the run must be able to write, given to the user it runs as.
  const auto give = [&](const std::string& path) {
    ASSERT_EQ(lchown(path.c_str(), uid_of(c.effective), uid_of(c.effective)), 0) << path;
  };
  ASSERT_EQ(chown(board.path().c_str(), uid_of(c.dir_owner), uid_of(c.dir_owner)), 0);
  ASSERT_EQ(chmod(board.path().c_str(), c.dir_mode), 0);
  give(elsewhere.path());
  const std::string victim = elsewhere / "victim";
  write_bytes(victim, "root's own file\n");
  give(victim);
  write_bytes(board / "wktally.dat", record("01-15-1994", before_today(kSome)));
  give(board / "wktally.dat");
  const bool ansi = ansi_name(c.link);
  const std::string other = board / (ansi ? "WEEKLY.ASC" : "WEEKLY.ANS");
  write_bytes(other, "old bulletin\r\n");
  give(other);

  std::string aim = c.aim == Aim::kVictim    ? victim
                    : c.aim == Aim::kTally   ? board / "wktally.dat"
                    : c.aim == Aim::kNewFile ? elsewhere / "made-by-root"
                                             : board / "hop";
  if (c.aim == Aim::kSecondLink) {  // root's own link to a link nobody planted beside it
    fs::create_symlink(victim, board / "hop");
    ASSERT_EQ(lchown((board / "hop").c_str(), nobody_, nobody_), 0);
  }
  fs::create_symlink(aim, board / c.link);
  ASSERT_EQ(lchown((board / c.link).c_str(), uid_of(c.link_owner), uid_of(c.link_owner)), 0);
  std::map<std::string, std::string> want = listing(board.path());
  want["wktally.dat"] = record("01-15-1994", kSome);
  const std::map<std::string, std::string> elsewhere_before = listing(elsewhere.path());

  const Result r = finish(launch({"weekly"}, board.path(), nullptr, options));

  const std::string rec = record("01-15-1994", kSome);
  EXPECT_TRUE(same_bytes(read_bytes(board / "wktally.dat"), rec));
  EXPECT_EQ(link_target(board / c.link), aim);
  if (c.followed) {
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(same_bytes(r.out, kCountingOut));
    EXPECT_TRUE(same_bytes(read_bytes(victim), expected_bulletin(ansi, rec)));
    EXPECT_TRUE(same_bytes(read_bytes(other), expected_bulletin(!ansi, rec)));
    EXPECT_FALSE(has_temp_file(board.path()));
    EXPECT_FALSE(has_temp_file(elsewhere.path()));
  } else {
    expect_fatal(r, "Path/File access error", "0003:0001");
    expect_tree(board.path(), want);
    expect_tree(elsewhere.path(), elsewhere_before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkInStickyDirectory,
    ::testing::Values(
        PlantCase{"planted_to_victim", "WEEKLY.ANS", Aim::kVictim, Who::kRoot, Who::kNobody, false},
        PlantCase{"planted_lower_case_to_victim", "weekly.ans", Aim::kVictim, Who::kRoot,
                  Who::kNobody, false},
        PlantCase{"planted_plain_to_victim", "WEEKLY.ASC", Aim::kVictim, Who::kRoot, Who::kNobody,
                  false},
        PlantCase{"planted_to_tally", "WEEKLY.ANS", Aim::kTally, Who::kRoot, Who::kNobody, false},
        PlantCase{"planted_dangling", "WEEKLY.ANS", Aim::kNewFile, Who::kRoot, Who::kNobody, false},
        PlantCase{"planted_second_link", "WEEKLY.ANS", Aim::kSecondLink, Who::kRoot, Who::kRoot,
                  false},
        PlantCase{"stranger_in_nobodys_directory", "WEEKLY.ANS", Aim::kVictim, Who::kNobody,
                  Who::kStranger, false},
        PlantCase{"own_link_followed", "WEEKLY.ANS", Aim::kVictim, Who::kRoot, Who::kRoot, true},
        PlantCase{"own_link_in_nobodys_directory_followed", "WEEKLY.ANS", Aim::kVictim,
                  Who::kNobody, Who::kRoot, true},
        PlantCase{"directory_owners_link_followed", "weekly.ans", Aim::kVictim, Who::kNobody,
                  Who::kNobody, true},
        // Only world-writable: shared all the same. Only sticky: not shared, any link followed.
        PlantCase{"world_writable_not_sticky_not_followed", "WEEKLY.ANS", Aim::kVictim, Who::kRoot,
                  Who::kNobody, false, 0777},
        PlantCase{"sticky_not_world_writable_followed", "WEEKLY.ANS", Aim::kVictim, Who::kRoot,
                  Who::kNobody, true, 01775},
        // The effective user's link is trusted, the real user's is not.
        PlantCase{"effective_users_link_followed", "WEEKLY.ANS", Aim::kVictim, Who::kRoot,
                  Who::kNobody, true, 01777, Who::kRoot, Who::kNobody},
        PlantCase{"real_users_link_not_followed", "WEEKLY.ANS", Aim::kVictim, Who::kRoot,
                  Who::kNobody, false, 01777, Who::kNobody, Who::kRoot}),
    case_name);

// ---------------------------------------------------------------------------------------------
// A bulletin that is the open tally file under another name: writing it would put a bulletin
// where the record belongs.

struct SelfCase {
  const char* name;
  const char* bulletin;  // the bulletin name made to reach wktally.dat
  bool hard;             // a hard link rather than a symbolic one
  bool chained;          // through a second symbolic link
  bool no_tally_yet;     // the tally is created by this run, after the names are looked up
};
void PrintTo(const SelfCase& c, std::ostream* os) {
  *os << c.name;
}

class BulletinIsTheTally : public ::testing::TestWithParam<SelfCase> {};

TEST_P(BulletinIsTheTally, IsRefusedAndTheTallyKeepsTheCall) {
  const SelfCase& c = GetParam();
  TempDir dir;
  if (!c.no_tally_yet) write_bytes(dir / "wktally.dat", record("01-15-1994", before_today(kSome)));
  const bool ansi = ansi_name(c.bulletin);
  write_bytes(dir / (ansi ? "WEEKLY.ASC" : "WEEKLY.ANS"), "old bulletin\r\n");
  if (c.hard) {
    fs::create_hard_link(dir / "wktally.dat", dir / c.bulletin);
  } else if (c.chained) {
    fs::create_symlink("wktally.dat", dir / "hop");
    fs::create_symlink("hop", dir / c.bulletin);
  } else {
    fs::create_symlink("wktally.dat", dir / c.bulletin);
  }
  std::map<std::string, std::string> want = listing(dir.path());
  const std::string rec = c.no_tally_yet ? record("", only_today(1)) : record("01-15-1994", kSome);
  want["wktally.dat"] = rec;
  if (c.hard) want[c.bulletin] = rec;

  const Result r = finish(launch({"weekly"}, dir.path(), nullptr));

  expect_fatal(r, "Path/File access error", "0003:0001");
  expect_tree(dir.path(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Links, BulletinIsTheTally,
    ::testing::Values(SelfCase{"ansi_link", "WEEKLY.ANS", false, false, false},
                      SelfCase{"plain_link", "WEEKLY.ASC", false, false, false},
                      SelfCase{"chain_of_links", "WEEKLY.ANS", false, true, false},
                      SelfCase{"hard_link", "WEEKLY.ANS", true, false, false},
                      SelfCase{"link_to_the_tally_not_made_yet", "WEEKLY.ANS", false, false, true}),
    case_name);

// ---------------------------------------------------------------------------------------------
// A bulletin link whose file is not there yet: the file is created where the link points, as
// a shell redirection through the link would, and the link stays.

struct DanglingCase {
  const char* name;
  bool other_directory;  // the link points into another directory (by absolute path)
  bool chained;          // through a second link
};
void PrintTo(const DanglingCase& c, std::ostream* os) {
  *os << c.name;
}

class DanglingBulletinLink : public ::testing::TestWithParam<DanglingCase> {};

TEST_P(DanglingBulletinLink, CreatesTheFileItNamesAndKeepsTheLink) {
  const DanglingCase& c = GetParam();
  TempDir dir, other;
  const std::string base = c.other_directory ? other.path() + "/" : "";
  for (const char* ext : {"ans", "asc"}) {
    const std::string aim = base + "board." + ext;
    const std::string link = dir / (std::string("WEEKLY.") + (ext[1] == 'n' ? "ANS" : "ASC"));
    if (c.chained) {
      fs::create_symlink(aim, dir / (std::string("hop.") + ext));
      fs::create_symlink(std::string("hop.") + ext, link);
    } else {
      fs::create_symlink(aim, link);
    }
  }

  const Result r = finish(launch({"weekly"}, dir.path(), nullptr));

  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  const std::string rec = record("", only_today(1));
  EXPECT_TRUE(same_bytes(read_bytes(dir / "wktally.dat"), rec));
  const std::string made = c.other_directory ? other.path() : dir.path();
  expect_bulletins(made + "/board.ans", made + "/board.asc", rec);
  EXPECT_EQ(mode_of(made + "/board.ans"), 0644u);
  EXPECT_EQ(link_target(dir / "WEEKLY.ANS"), c.chained ? "hop.ans" : base + "board.ans");
  EXPECT_EQ(link_target(dir / "WEEKLY.ASC"), c.chained ? "hop.asc" : base + "board.asc");
  EXPECT_FALSE(has_temp_file(dir.path()));
  EXPECT_FALSE(has_temp_file(other.path()));
}

INSTANTIATE_TEST_SUITE_P(Links, DanglingBulletinLink,
                         ::testing::Values(DanglingCase{"same_directory", false, false},
                                           DanglingCase{"other_directory", true, false},
                                           DanglingCase{"chain_of_links", false, true}),
                         case_name);

// A relative link is read from the link's own directory, as the system reads it, never from the
// working directory, where a file of the same name is left alone.
TEST(LinkInSubdirectory, RelativeTargetIsReadFromTheLinksOwnDirectory) {
  TempDir dir;
  fs::create_directories(dir / "text/shared");
  fs::create_directories(dir / "shared");
  for (const std::string ext : {"ANS", "ASC"}) {
    write_bytes(dir / ("text/shared/board." + ext), "old bulletin\r\n");
    write_bytes(dir / ("shared/board." + ext), "not a bulletin\n");
    fs::create_symlink("shared/board." + ext, dir / ("text/WEEKLY." + ext));
  }

  const Result r = finish(launch({"text/weekly"}, dir.path(), nullptr));

  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  const std::string rec = read_bytes(dir / "wktally.dat");
  expect_bulletins(dir / "text/shared/board.ANS", dir / "text/shared/board.ASC", rec);
  EXPECT_TRUE(same_bytes(read_bytes(dir / "shared/board.ANS"), "not a bulletin\n"));
  EXPECT_TRUE(same_bytes(read_bytes(dir / "shared/board.ASC"), "not a bulletin\n"));
  EXPECT_EQ(link_target(dir / "text/WEEKLY.ANS"), "shared/board.ANS");
  EXPECT_FALSE(has_temp_file(dir.path()));
}

// ---------------------------------------------------------------------------------------------
// A replaced bulletin keeps its permission bits but never setuid, setgid or sticky: a run as
// root must not hand out a set-id file.

class SpecialModeBits : public ::testing::TestWithParam<mode_t> {};

TEST_P(SpecialModeBits, AreDroppedFromTheReplacedBulletins) {
  const mode_t mode = GetParam();
  TempDir dir;
  write_bytes(dir / "WEEKLY.ANS", "old ansi\r\n", mode);
  write_bytes(dir / "WEEKLY.ASC", "old ascii\r\n", mode);
  ASSERT_EQ(mode_of(dir / "WEEKLY.ANS"), mode);

  const Result r = finish(launch({"weekly"}, dir.path(), nullptr));

  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(mode_of(dir / "WEEKLY.ANS"), mode & 0777);
  EXPECT_EQ(mode_of(dir / "WEEKLY.ASC"), mode & 0777);
  expect_bulletins(dir / "WEEKLY.ANS", dir / "WEEKLY.ASC", record("", only_today(1)));
}

INSTANTIATE_TEST_SUITE_P(Modes, SpecialModeBits, ::testing::Values(04755, 02775, 01777),
                         [](const auto& test) {
                           char name[16];
                           std::snprintf(name, sizeof name, "mode_%04o", test.param);
                           return std::string(name);
                         });

// ---------------------------------------------------------------------------------------------
// A tally that is not a regular file: nothing is read, counted or written, and a FIFO does
// not make the run wait for a writer.

// kReadOnlyFifo: root's FIFO that nobody may only read, which a plain open would wait on.
enum class Kind { kDevNullLink, kFifo, kReadOnlyFifo, kDirectory, kSocket };
std::string kind_name(Kind kind) {
  return kind == Kind::kDevNullLink    ? "link_to_dev_null"
         : kind == Kind::kFifo         ? "fifo"
         : kind == Kind::kReadOnlyFifo ? "read_only_fifo_as_nobody"
         : kind == Kind::kDirectory    ? "directory"
                                       : "socket";
}
void PrintTo(Kind kind, std::ostream* os) {
  *os << kind_name(kind);
}

class TallyNotARegularFile : public ::testing::TestWithParam<Kind> {};

TEST_P(TallyNotARegularFile, IsRefusedAtItsOpen) {
  const Kind kind = GetParam();
  TempDir dir, bin;
  RunOptions options;
  if (kind == Kind::kReadOnlyFifo) {
    const std::string why = as_nobody(bin, options);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  const std::string tally = dir / "wktally.dat";
  int sock = -1;
  switch (kind) {
    case Kind::kDevNullLink:
      fs::create_symlink("/dev/null", tally);
      break;
    case Kind::kFifo:
    case Kind::kReadOnlyFifo:
      ASSERT_EQ(mkfifo(tally.c_str(), 0644), 0);
      break;
    case Kind::kDirectory:
      fs::create_directory(tally);
      break;
    case Kind::kSocket: {
      sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un addr {};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(tally.size(), sizeof addr.sun_path);
      std::strcpy(addr.sun_path, tally.c_str());
      ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(listen(sock, 1), 0);
      break;
    }
  }
  struct stat before {};
  ASSERT_EQ(lstat(tally.c_str(), &before), 0);

  const Result r = finish(launch({"weekly"}, dir.path(), nullptr, options));

  EXPECT_NE(r.code, -1) << "the run never ended";
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(same_bytes(r.out, kBanner + fatal_text("Path/File access error", "0001:0001")));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"wktally.dat"});
  struct stat after {};
  EXPECT_EQ(lstat(tally.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_ino, before.st_ino);
  if (sock >= 0) close(sock);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TallyNotARegularFile,
                         ::testing::Values(Kind::kDevNullLink, Kind::kFifo, Kind::kReadOnlyFifo,
                                           Kind::kDirectory, Kind::kSocket),
                         [](const auto& test) { return kind_name(test.param); });

// ---------------------------------------------------------------------------------------------
// Signal state inherited from the board, while another node holds the tally lock.

struct InheritCase {
  const char* name;
  std::function<void()> prepare;  // in the child before the exec
  bool hangup_ignored = false;    // so the console is not gone and the run shows all it has
};
void PrintTo(const InheritCase& c, std::ostream* os) {
  *os << c.name;
}

using LockHeldByAnotherNode = TallyLockedWith<InheritCase>;

void block_signal(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Runs that wait out another node's lock to the end of their 10 s. Each case runs against a lock
// of its own that is never freed, all of them at once, so that the suite waits the 10 s once.
struct NeverFreedCase {
  const char* name;
  std::function<void()> prepare;    // in the child before the exec
  bool terminated = false;          // SIGTERM sent once the run waits
  bool expiry_before_wait = false;  // the wait's timer expires before the wait begins (strace)
};

// The wait is bounded by the program itself, whatever the board did to its signals: it ends with
// "Permission denied" after its 10 s, and not much later. A SIGTERM sent meanwhile is held until
// the wait is over, then ends the run with nothing counted. The wait's timer fires once more every
// few milliseconds past the deadline, so an expiry that lands just before the wait begins, and is
// taken then, does not leave the wait unbounded: strace holds that run on its way out of setting
// the timer until 10.3 s have passed, so the first expiry is taken before the wait starts (left
// out without strace, or where it may not trace).
TEST(LockNeverFreed, EachWaitEndsByItsOwnDeadline) {
  const NeverFreedCase cases[] = {
      {"as_started", nullptr},
      {"alarm_blocked", [] { block_signal(SIGALRM); }},
      {"alarm_ignored", [] { signal(SIGALRM, SIG_IGN); }},
      {"alarm_blocked_and_ignored",
       [] {
         signal(SIGALRM, SIG_IGN);
         block_signal(SIGALRM);
       }},
      // Every signal the board could block and ignore, the real-time ones included.
      {"every_signal_blocked_and_ignored",
       [] {
         for (int sig = 1; sig <= SIGRTMAX; ++sig) signal(sig, SIG_IGN);
         sigset_t all;
         sigfillset(&all);
         sigprocmask(SIG_BLOCK, &all, nullptr);
       }},
      {"terminated_while_waiting", nullptr, true},
      {"timer_expired_before_the_wait", nullptr, false, true},
  };
  constexpr double kTimerLate = 10.3;  // seconds strace holds the timer's setting back
  const std::string strace = usable_strace();
  struct Waiting {
    const NeverFreedCase* c;
    TempDir dir;
    int lock = -1;
    Child child;
    std::chrono::steady_clock::time_point start;
  };
  const std::string before = record("01-15-1994", before_today(kSome));
  std::vector<std::unique_ptr<Waiting>> runs;
  for (const NeverFreedCase& c : cases) {
    if (c.expiry_before_wait && strace.empty()) {
      std::cout << c.name << ": not run, strace is missing or may not trace here\n";
      continue;
    }
    auto& w = *runs.emplace_back(std::make_unique<Waiting>());
    w.c = &c;
    write_bytes(w.dir / "wktally.dat", before);
    w.lock = hold_lock(w.dir / "wktally.dat");
    ASSERT_GE(w.lock, 0) << std::strerror(errno);
    w.start = std::chrono::steady_clock::now();
    if (c.expiry_before_wait) {
      RunOptions traced;
      traced.binary = strace;
      const std::string delay = std::to_string(static_cast<long>(kTimerLate * 1e6));
      w.child =
          launch({"-o", "/dev/null", "-e", "trace=timer_settime", "-e",
                  "inject=timer_settime:delay_exit=" + delay + ":when=1", WKTALLY_BINARY, "weekly"},
                 w.dir.path(), nullptr, traced);
    } else {
      w.child = launch({"weekly"}, w.dir.path(), c.prepare);
    }
  }
  for (const auto& w : runs) {
    if (!w->c->terminated) continue;
    ASSERT_TRUE(lock_waiters(w->dir / "wktally.dat"));
    kill(w->child.pid, SIGTERM);
  }
  std::vector<Child> children;
  std::vector<std::chrono::steady_clock::time_point> starts;
  for (const auto& w : runs) {
    children.push_back(w->child);
    starts.push_back(w->start);
  }
  const std::vector<TimedResult> ends = finish_side_by_side(children, starts);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Waiting& w = *runs[i];
    const NeverFreedCase& c = *w.c;
    SCOPED_TRACE(c.name);
    const Result& r = ends[i].result;
    const double seconds = ends[i].seconds;
    EXPECT_NE(r.code, -1) << "the wait never ended";
    if (c.terminated) {
      EXPECT_EQ(r.code, 1000 + SIGTERM);  // ended by the signal itself
      EXPECT_EQ(kBanner.compare(0, r.out.size(), r.out), 0) << escaped(r.out);
    } else {
      EXPECT_TRUE(same_bytes(r.out, kBanner + fatal_text("Permission denied", "0001:0002")));
      EXPECT_EQ(r.code, 1);
    }
    expect_lock_wait(seconds, c.expiry_before_wait ? kTimerLate : 10.0);
    expect_tree(w.dir.path(), {{"wktally.dat", before}});
    close(w.lock);
  }
}

// A hangup means the caller's console went away; the call is still counted once the lock is
// free, whether the board left SIGHUP at its default or ignored it (nohup).
class HangupWhileWaiting : public LockHeldByAnotherNode {};

TEST_P(HangupWhileWaiting, CallIsStillCounted) {
  const Child child = launch({"weekly"}, dir_.path(), GetParam().prepare);
  ASSERT_TRUE(lock_waiters(tally_));
  kill(child.pid, SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release();
  const Result r = finish(child);

  EXPECT_EQ(r.code, 0);
  if (GetParam().hangup_ignored) {
    EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  }
  const std::string rec = record("01-15-1994", kSome);
  EXPECT_TRUE(same_bytes(read_bytes(tally_), rec));
  expect_bulletins(dir_ / "WEEKLY.ANS", dir_ / "WEEKLY.ASC", rec);
  EXPECT_EQ(entries(dir_.path()),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
}

INSTANTIATE_TEST_SUITE_P(Hangup, HangupWhileWaiting,
                         ::testing::Values(InheritCase{"default", nullptr},
                                           InheritCase{"ignored", [] { signal(SIGHUP, SIG_IGN); },
                                                       true}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// SIGTERM sent while the run holds the lock must not split the work under it: the run finishes
// it (the call counted, both bulletins whole and showing the tally, no temp file left), lets the
// lock go and only then ends by the signal. strace holds the run for a while on its way out of
// each of the calls a case names, so that the run holds the lock for that long at the first of
// them inside the locked section; the test sees the lock held by the run both before and after
// it sends the signal, so the signal provably lands inside, on any number of processors.

struct LockedCallCase {
  const char* name;
  const char* calls;  // the calls strace holds the run at, as strace's -e trace= names them
};
void PrintTo(const LockedCallCase& c, std::ostream* os) {
  *os << c.name;
}

class SignalWhileLocked : public ::testing::TestWithParam<LockedCallCase> {};

TEST_P(SignalWhileLocked, TallyAndBulletinsStayInStep) {
  const std::string strace = usable_strace();
  if (strace.empty()) GTEST_SKIP() << "strace missing or may not trace here";
  constexpr long kHeldMicroseconds = 300 * 1000;  // at each traced call
  TempDir dir;
  const std::string tally = dir / "wktally.dat";
  const std::string before = record("01-15-1994", before_today(kSome));
  write_bytes(tally, before);
  RunOptions traced;
  traced.binary = strace;
  const std::string calls = GetParam().calls;
  const Child child =
      launch({"-o", "/dev/null", "-e", "trace=" + calls, "-e",
              "inject=" + calls + ":delay_exit=" + std::to_string(kHeldMicroseconds),
              WKTALLY_BINARY, "weekly"},
             dir.path(), nullptr, traced);
  ASSERT_GT(child.pid, 0);
  // The run under strace, and the moment it holds the lock.
  pid_t run = -1;
  bool held = false;
  const auto end = std::chrono::steady_clock::now() + kInstantWait;
  while (!held && std::chrono::steady_clock::now() < end) {
    if (run < 0) {
      const std::vector<pid_t> traced_runs = children_of(child.pid);
      if (!traced_runs.empty()) run = traced_runs.front();
    }
    held = run > 0 && locked_by_another(tally);
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (run > 0) kill(run, SIGTERM);
  const bool still_held = locked_by_another(tally);
  const Result r = finish(child, 60);

  ASSERT_TRUE(held) << "the run was never seen holding the lock";
  ASSERT_TRUE(still_held) << "the run let the lock go before the signal was sent";
  EXPECT_EQ(r.code, 1000 + SIGTERM);
  const std::string rec = read_bytes(tally);
  EXPECT_EQ(rec.size(), 38u);
  EXPECT_EQ(calls_in(rec), calls_in(before) + 1) << "the call held inside the lock was not counted";
  EXPECT_TRUE(same_bytes(read_bytes(dir / "WEEKLY.ANS"), expected_bulletin(true, rec)));
  EXPECT_TRUE(same_bytes(read_bytes(dir / "WEEKLY.ASC"), expected_bulletin(false, rec)));
  EXPECT_FALSE(has_temp_file(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Instants, SignalWhileLocked,
                         ::testing::Values(LockedCallCase{"as_the_lock_is_taken", "fcntl"},
                                           LockedCallCase{"at_each_write", "pwrite64"}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// A file-size limit (ulimit -f) with SIGXFSZ at its default action, which would kill the run
// half way through a write: it reads as a full disk instead, and nothing is left torn.

struct LimitCase {
  const char* name;
  bool tally_fails;  // the limit stops the tally's write; otherwise the ANSI bulletin's
};
void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class FileSizeLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(FileSizeLimit, ReadsAsDiskFullAndLeavesNothingTorn) {
  const LimitCase& c = GetParam();
  TempDir dir;
  // Today's count goes from 65535 to 65536, so a record cut after the low half of that count
  // (12 + 4 * weekday bytes) would read 0: neither the old count nor the new one.
  Counts before = kSome;
  before[today().weekday] = 65535;
  Counts after = before;
  after[today().weekday] = 65536;
  write_bytes(dir / "wktally.dat", record("01-15-1994", before));
  write_bytes(dir / "WEEKLY.ANS", "old ansi\r\n");
  write_bytes(dir / "WEEKLY.ASC", "old ascii\r\n");
  std::map<std::string, std::string> want = listing(dir.path());
  if (!c.tally_fails) want["wktally.dat"] = record("01-15-1994", after);
  // The ANSI bulletin is about 3.6 KB, the tally record 38 bytes.
  const rlim_t limit = c.tally_fails ? count_offset(today().weekday, 2) : 1024;

  const Result r = finish(launch({"weekly"}, dir.path(), [limit] {
    const struct rlimit l = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &l);
  }));

  expect_fatal(r, "Disk full", c.tally_fails ? "0001:0004" : "0003:0004");
  expect_tree(dir.path(), want);
}

INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimit,
                         ::testing::Values(LimitCase{"tally_write", true},
                                           LimitCase{"bulletin_write", false}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// Runs killed at random instants, some while they hold the lock and write, among runs that
// are left alone. Each killed run counted its call or did not; none may leave a torn record,
// a half bulletin or a temp file behind the next run.

TEST(Killed, RunsKilledAtRandomLeaveNothingBehindTheNextRun) {
  TempDir dir;
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 3000);

  constexpr int kKilled = 200, kLeftAlone = 8;
  std::vector<Child> left_alone;
  for (int i = 0; i < kKilled; ++i) {
    if (i % (kKilled / kLeftAlone) == 0)
      left_alone.push_back(launch({"weekly"}, dir.path(), nullptr));
    const Child child = launch({"weekly"}, dir.path(), nullptr);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(child.pid, SIGKILL);
    const Result r = finish(child);
    EXPECT_TRUE(r.code == 1000 + SIGKILL || r.code == 0) << r.code;
  }
  for (const Child& c : left_alone) EXPECT_EQ(finish(c).code, 0);
  const Result last = finish(launch({"weekly"}, dir.path(), nullptr));

  EXPECT_EQ(last.code, 0);
  EXPECT_TRUE(same_bytes(last.out, kCountingOut));
  const std::string rec = read_bytes(dir / "wktally.dat");
  ASSERT_EQ(rec.size(), 38u);
  const int32_t calls = count_at(rec, today().weekday);
  EXPECT_GE(calls, kLeftAlone + 1);
  EXPECT_LE(calls, kKilled + kLeftAlone + 1);
  EXPECT_TRUE(same_bytes(rec, record("", only_today(calls))));
  expect_bulletins(dir / "WEEKLY.ANS", dir / "WEEKLY.ASC", rec);
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
}

// ---------------------------------------------------------------------------------------------
// The tally replaced by a rename (a sysop restoring a saved copy, say) while runs wait for
// the lock on the old file: every waiting call lands in the file the name now holds.

TEST(Renamed, TallyRenamedOverWhileRunsWaitGetsEveryCall) {
  TempDir dir;
  write_bytes(dir / "wktally.dat", record("01-15-1994", {9, 9, 9, 9, 9, 9, 9}));
  const int lock = hold_lock(dir / "wktally.dat");
  ASSERT_GE(lock, 0);
  constexpr int kWaiting = 8;
  std::vector<Child> children;
  for (int i = 0; i < kWaiting; ++i) children.push_back(launch({"weekly"}, dir.path(), nullptr));
  ASSERT_TRUE(lock_waiters(dir / "wktally.dat", kWaiting));

  write_bytes(dir / "restored.dat", record("03-04-2001", kSome));
  ASSERT_EQ(rename((dir / "restored.dat").c_str(), (dir / "wktally.dat").c_str()), 0);
  close(lock);
  for (const Child& c : children) {
    const Result r = finish(c);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  }

  Counts want = kSome;
  want[today().weekday] += kWaiting;
  const std::string rec = record("03-04-2001", want);
  EXPECT_TRUE(same_bytes(read_bytes(dir / "wktally.dat"), rec));
  expect_bulletins(dir / "WEEKLY.ANS", dir / "WEEKLY.ASC", rec);
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
}

// ---------------------------------------------------------------------------------------------
// Many nodes at once whose lower-case bulletins sit among thousands of files: each run has
// to scan the directory to find them, and those scans must not queue behind the lock.

TEST(Crowded, SixtyFourNodesWithLowerCaseBulletinsAmongThousandsOfFiles) {
  TempDir dir;
  for (int i = 0; i < 20000; ++i) {
    const int fd = open((dir / ("file" + std::to_string(i))).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  write_bytes(dir / "wktally.dat", record("01-15-1994", before_today(only_today(1))));
  write_bytes(dir / "weekly.ans", "old ansi\r\n");
  write_bytes(dir / "weekly.asc", "old ascii\r\n");

  constexpr int kNodes = 64;
  std::vector<Child> children;
  for (int i = 0; i < kNodes; ++i) children.push_back(launch({"weekly"}, dir.path(), nullptr));
  for (const Child& c : children) {
    const Result r = finish(c, 60);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  }

  const std::string rec = record("01-15-1994", only_today(kNodes));
  EXPECT_TRUE(same_bytes(read_bytes(dir / "wktally.dat"), rec));
  expect_bulletins(dir / "weekly.ans", dir / "weekly.asc", rec);
  EXPECT_EQ(entries(dir.path()).size(), 20000u + 3);
  EXPECT_FALSE(has_temp_file(dir.path()));
}

// ---------------------------------------------------------------------------------------------
// A directory on the way that the case-blind lookup cannot list: a directory named in another
// case below it cannot be found, so the path as typed is not there, reported after the call is
// counted. (Bulletins themselves in such a directory are created: tests/setups_test.cpp.) Needs
// root to run as nobody.

struct UnlistableCase {
  const char* name;
  std::string arg;
  const char* locked;  // the directory nobody may search but not list
  mode_t mode;         // and its permission bits
  bool owner_nobody;   // whether nobody owns it
};
void PrintTo(const UnlistableCase& c, std::ostream* os) {
  *os << c.name;
}

class UnlistableDirectory : public ::testing::TestWithParam<UnlistableCase> {
 protected:
  void SetUp() override {
    const std::string why = as_nobody(bin_, options_);
    if (!why.empty()) GTEST_SKIP() << why;
    const Ids nobody = ids_of("nobody").value_or(Ids{});  // as_nobody found the user
    uid_ = nobody.uid;
    gid_ = nobody.gid;
  }

  TempDir bin_, work_;
  RunOptions options_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_P(UnlistableDirectory, ReportsPathNotFoundAfterCounting) {
  const UnlistableCase& c = GetParam();
  ASSERT_EQ(chown(work_.path().c_str(), uid_, gid_), 0);
  write_bytes(work_ / "wktally.dat", record("01-15-1994", before_today(kSome)));
  ASSERT_EQ(chown((work_ / "wktally.dat").c_str(), uid_, gid_), 0);
  // Names that differ in case from the ones asked for, so only a listing could find them.
  const std::string locked = work_ / c.locked;
  fs::create_directories(locked + "/Text");
  for (const char* name : {"weekly.ans", "weekly.asc", "Text/weekly.ans", "Text/weekly.asc"}) {
    write_bytes(locked + "/" + name, "old bulletin\r\n", 0666);
    ASSERT_EQ(chown((locked + "/" + name).c_str(), uid_, gid_), 0);
  }
  ASSERT_EQ(chown((locked + "/Text").c_str(), uid_, gid_), 0);
  if (c.owner_nobody) {
    ASSERT_EQ(chown(locked.c_str(), uid_, gid_), 0);
  }
  ASSERT_EQ(chmod(locked.c_str(), c.mode), 0);
  std::map<std::string, std::string> want = listing(work_.path());
  want["wktally.dat"] = record("01-15-1994", kSome);

  const Result r = finish(launch({c.arg}, work_.path(), nullptr, options_));

  expect_fatal(r, "Path not found", "0003:0001");
  expect_tree(work_.path(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, UnlistableDirectory,
    ::testing::Values(
        // A directory on the way: "Text" is only found by listing "locked".
        UnlistableCase{"directory_part", "locked/text/weekly", "locked", 0311, false},
        // The same where nobody owns it and may write in it.
        UnlistableCase{"directory_part_writable", "drop/text/weekly", "drop", 0333, true}),
    case_name);

// The bulletins under their exact names in a directory nobody may write and search but not list
// (a drop box): no listing is needed, so they are written, and the call counted, with no error.
TEST_F(UnlistableDirectory, ExactNamesInADropBoxAreWritten) {
  ASSERT_EQ(chown(work_.path().c_str(), uid_, gid_), 0);
  write_bytes(work_ / "wktally.dat", record("01-15-1994", before_today(kSome)));
  ASSERT_EQ(chown((work_ / "wktally.dat").c_str(), uid_, gid_), 0);
  const std::string drop = work_ / "drop";
  fs::create_directory(drop);
  for (const char* name : {"WEEKLY.ANS", "WEEKLY.ASC"}) {
    write_bytes(drop + "/" + name, "old bulletin\r\n", 0666);
    ASSERT_EQ(chown((drop + "/" + name).c_str(), uid_, gid_), 0);
  }
  ASSERT_EQ(chown(drop.c_str(), uid_, gid_), 0);
  ASSERT_EQ(chmod(drop.c_str(), 0333), 0);

  const Result r = finish(launch({"drop/weekly"}, work_.path(), nullptr, options_));

  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  const std::string rec = record("01-15-1994", kSome);
  EXPECT_TRUE(same_bytes(read_bytes(work_ / "wktally.dat"), rec));
  ASSERT_EQ(chmod(drop.c_str(), 0755), 0);
  expect_bulletins(drop + "/WEEKLY.ANS", drop + "/WEEKLY.ASC", rec);
  EXPECT_EQ(entries(drop), (std::set<std::string>{"WEEKLY.ANS", "WEEKLY.ASC"}));
}

}  // namespace
