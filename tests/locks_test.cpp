// Runs the built wktally binary where another local user (daemon) or bad luck gets in the way: a
// tally the program creates is kept from other users; a read lock on the tally is named with its
// holder and the remedy; a reader's lock or a file server's lease on a bulletin rewritten in place
// costs no call; a rewrite in place that has no room leaves both bulletins as they were; a file
// another user hard-linked into a shared directory is never written into; a change of owner that
// reports success but does nothing leaves the bulletin with its owner. Runs as root and as nobody.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/lease.h"
#include "support/program.h"

namespace {

using namespace wktally_test;

// ---------------------------------------------------------------------------------------------
// Users, files given to them, and runs with their standard error kept.

// A run of the program as root or nobody, its standard error kept in its result.
struct Runner {
  TempDir bin;
  RunOptions options;
  std::string why;  // why it cannot run so here, or ""

  explicit Runner(bool nobody, const std::string& binary = WKTALLY_BINARY) {
    options.binary = binary;
    if (nobody) why = as_nobody(bin, options);
    options.keep_errors = true;
  }
};

// ---------------------------------------------------------------------------------------------
// Another process, acting as another user, that takes something (a lock, a lease) and holds it
// until the test lets it go.

class Holder {
 public:
  // Starts a process as `ids` that runs `body`, which says on its descriptor (say()) that it holds
  // what it took, or why not, and then goes on until it is killed.
  Holder(const Ids& ids, const std::function<void(int tell)>& body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      if (setgroups(0, nullptr) != 0 || setgid(ids.gid) != 0 || setuid(ids.uid) != 0) {
        say(fds[1], "cannot become the other user");
        _exit(1);
      }
      body(fds[1]);
      for (;;) pause();
    }
    close(fds[1]);
    if (pid_ > 0) {
      char c;
      answer_.clear();
      while (read(fds[0], &c, 1) == 1 && c != '\n') answer_ += c;
    }
    close(fds[0]);
  }
  ~Holder() { let_go(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // What the process said: "" once it holds what it took.
  const std::string& answer() const { return answer_; }
  pid_t pid() const { return pid_; }

  void let_go() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Says `what` ("" for: it holds) to the test, as one line.
  static void say(int tell, const std::string& what) {
    const std::string line = what + "\n";
    (void)!write(tell, line.data(), line.size());
  }

 private:
  pid_t pid_ = -1;
  std::string answer_ = "never started";
};

enum class LockKind { kPosixRead, kOfdRead };

// Holds a read lock on the whole of `path`, opened for reading only: one that names its holder's
// process (fcntl F_SETLK, as lockf and most programs take it) or one of an open file description
// (F_OFD_SETLK), whose holder the system does not name.
std::function<void(int)> read_lock(const std::string& path, LockKind kind) {
  return [path, kind](int tell) {
    const int fd = open(path.c_str(), O_RDONLY);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    const int request = kind == LockKind::kPosixRead ? F_SETLK : F_OFD_SETLK;
    Holder::say(tell, fd >= 0 && fcntl(fd, request, &lock) == 0
                          ? ""
                          : std::string("no read lock: ") + std::strerror(errno));
  };
}

// ---------------------------------------------------------------------------------------------
// A board whose bulletins are rewritten in place: text/WEEKLY.ANS and .ASC, each hard-linked
// into show/ (a display directory), all of `owner`'s, the tally holding `before`.

const std::string kOldAnsi(2000, 'a');
const std::string kOldPlain = "old plain bulletin\r\n";

struct Board {
  TempDir dir;
  std::string tally = dir / "wktally.dat";
  std::string ans = dir / "text/WEEKLY.ANS";
  std::string asc = dir / "text/WEEKLY.ASC";

  Board(const Ids& owner, const std::string& before) {
    give(dir.path(), owner);
    fs::create_directories(dir / "text");
    fs::create_directories(dir / "show");
    for (const std::string& name : {std::string("text"), std::string("show")})
      give(dir / name, owner);
    write_bytes(tally, before);
    write_bytes(ans, kOldAnsi);
    write_bytes(asc, kOldPlain);
    for (const std::string* path : {&tally, &ans, &asc}) give(*path, owner);
    fs::create_hard_link(ans, dir / "show/WEEKLY.ANS");
    fs::create_hard_link(asc, dir / "show/WEEKLY.ASC");
  }

  // Both bulletins hold the chart of the tally as it is now, and show/ still shares them.
  void expect_charted() const {
    const std::string rec = read_bytes(tally);
    expect_bulletins(ans, asc, rec);
    for (const char* name : {"WEEKLY.ANS", "WEEKLY.ASC"}) {
      EXPECT_EQ(status_of(dir / ("text/" + std::string(name))).st_ino,
                status_of(dir / ("show/" + std::string(name))).st_ino)
          << name << " is no longer one file under both names";
    }
  }
};

// ---------------------------------------------------------------------------------------------
// A tally the program creates: read and written by its owner and group alone.

struct ModeCase {
  const char* name;
  bool as_nobody;
  const char* arg;
  mode_t umask;
  mode_t want;
};
void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << c.name;
}

class CreatedTally : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CreatedTally, IsNoOtherUsersToReadOrWrite) {
  const ModeCase& c = GetParam();
  const Users users;
  if (!users.why.empty()) GTEST_SKIP() << users.why;
  Runner runner(c.as_nobody);
  if (!runner.why.empty()) GTEST_SKIP() << runner.why;
  runner.options.umask = c.umask;
  TempDir dir;
  if (c.as_nobody) give(dir.path(), users.nobody);

  const Result r = run({c.arg}, dir.path(), runner.options);

  EXPECT_EQ(r.code, 0) << r.errors;
  EXPECT_EQ(mode_of(dir / "wktally.dat"), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    TallyModes, CreatedTally,
    ::testing::Values(ModeCase{"reset_root_umask_022", false, "RESET", 022, 0640},
                      ModeCase{"reset_nobody_umask_022", true, "RESET", 022, 0640},
                      ModeCase{"counting_root_umask_002", false, "weekly", 002, 0660},
                      ModeCase{"reset_nobody_umask_0", true, "RESET", 0, 0660}),
    case_name);

// ---------------------------------------------------------------------------------------------
// A lock on the tally that keeps the run out for its 10 seconds: a read lock that daemon, who may
// only read the file, holds is no run's, and the line on standard error says so, with its holder
// and the remedy; a write lock is another run's.

enum class TallyHolder { kPosixReader, kOfdReader, kRun };

struct TallyLockCase {
  const char* name;
  bool as_nobody;
  const char* arg;
  const char* file;  // the tally's name: found ignoring case
  TallyHolder holder;
};
void PrintTo(const TallyLockCase& c, std::ostream* os) {
  *os << c.name;
}

class LockOnTally : public ::testing::TestWithParam<TallyLockCase> {};

TEST_P(LockOnTally, NamesWhoHoldsItAndCountsNothing) {
  const TallyLockCase& c = GetParam();
  const Users users;
  if (!users.why.empty()) GTEST_SKIP() << users.why;
  Runner runner(c.as_nobody);
  if (!runner.why.empty()) GTEST_SKIP() << runner.why;
  TempDir dir;
  const std::string tally = dir / c.file;
  const std::string before = record("01-15-1994", kSome);
  write_bytes(tally, before, 0644);
  if (c.as_nobody) {
    give(dir.path(), users.nobody);
    give(tally, users.nobody);
  }
  std::optional<Holder> reader;
  int runs_lock = -1;
  if (c.holder == TallyHolder::kRun) {
    runs_lock = hold_lock(tally);
    ASSERT_GE(runs_lock, 0) << std::strerror(errno);
  } else {
    reader.emplace(users.daemon,
                   read_lock(tally, c.holder == TallyHolder::kPosixReader ? LockKind::kPosixRead
                                                                          : LockKind::kOfdRead));
    ASSERT_EQ(reader->answer(), "");
  }

  const auto started = std::chrono::steady_clock::now();
  const Result r = run({c.arg}, dir.path(), runner.options);
  const double seconds = seconds_since(started);
  if (runs_lock >= 0) close(runs_lock);

  // The tally is named whole: the working directory joined with the name found.
  const std::string whole = fs::canonical(dir.path()) / c.file;
  const std::string reason =
      c.holder == TallyHolder::kRun
          ? "locked by another run for 10 seconds"
          : "read-locked for 10 seconds by " +
                (c.holder == TallyHolder::kPosixReader
                     ? "process " + std::to_string(reader->pid())
                     : std::string("a process the system does not name")) +
                ", not by a run: the tally is readable by others (chmod o-rw " + whole + ")";
  expect_fatal(r, "Permission denied", "0001:0002");
  EXPECT_EQ(r.errors, error_line(whole, reason, "0001:0002"));
  expect_lock_wait(seconds);
  EXPECT_EQ(read_bytes(tally), before);
}

INSTANTIATE_TEST_SUITE_P(Holders, LockOnTally,
                         ::testing::Values(TallyLockCase{"posix_reader_root", false, "weekly",
                                                         "wktally.dat", TallyHolder::kPosixReader},
                                           TallyLockCase{"posix_reader_nobody_reset", true, "RESET",
                                                         "wktally.dat", TallyHolder::kPosixReader},
                                           TallyLockCase{"ofd_reader_nobody", true, "weekly",
                                                         "wktally.dat", TallyHolder::kOfdReader},
                                           TallyLockCase{"posix_reader_upper_case_name_root", false,
                                                         "weekly", "WKTALLY.DAT",
                                                         TallyHolder::kPosixReader},
                                           TallyLockCase{"another_run_root", false, "weekly",
                                                         "wktally.dat", TallyHolder::kRun}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// A reader (daemon) holding a read lock on a bulletin rewritten in place while 12 nodes of the
// board call at once: every call is counted and both bulletins show the last one. (How long the
// round takes is a figure of bench/bench.sh.)

struct ReaderCase {
  const char* name;
  bool as_nobody;
  LockKind kind;
  bool both;  // a lock on each bulletin, else on the ANSI one alone
};
void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

class ReaderOnBulletin : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderOnBulletin, CostsNoCallOnAnyNode) {
  const ReaderCase& c = GetParam();
  const Users users;
  if (!users.why.empty()) GTEST_SKIP() << users.why;
  Runner runner(c.as_nobody);
  if (!runner.why.empty()) GTEST_SKIP() << runner.why;
  const std::string before = record("01-15-1994", kSome);
  const Board board(c.as_nobody ? users.nobody : Ids{}, before);
  Holder ansi(users.daemon, read_lock(board.ans, c.kind));
  ASSERT_EQ(ansi.answer(), "");
  std::optional<Holder> plain;
  if (c.both) {
    plain.emplace(users.daemon, read_lock(board.asc, c.kind));
    ASSERT_EQ(plain->answer(), "");
  }

  constexpr int kNodes = 12;
  std::vector<Child> nodes;
  for (int i = 0; i < kNodes; ++i)
    nodes.push_back(start({"text/weekly"}, board.dir.path(), runner.options));
  for (int i = 0; i < kNodes; ++i) {
    const Result r = finish(nodes[size_t(i)]);
    EXPECT_EQ(r.code, 0) << "node " << i;
    EXPECT_EQ(r.errors, "") << "node " << i;
  }

  EXPECT_EQ(calls_in(read_bytes(board.tally)), calls_in(before) + kNodes);
  board.expect_charted();
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderOnBulletin,
    ::testing::Values(ReaderCase{"ofd_lock_on_ansi_root", false, LockKind::kOfdRead, false},
                      ReaderCase{"posix_locks_on_both_nobody", true, LockKind::kPosixRead, true},
                      ReaderCase{"ofd_locks_on_both_root", false, LockKind::kOfdRead, true}),
    case_name);

// ---------------------------------------------------------------------------------------------
// Two boards, each with its own tally, share the bulletins rewritten in place. Board A is held
// between its write of the ANSI bulletin and its cut (strace delays its ftruncate, as a preempted
// run), and board B rewrites meanwhile. The boards take turns whatever a reader holds: B gives
// way (or waits), and both bulletins end whole, with or without a reader's read lock on them.

class HeldRewrite : public ::testing::TestWithParam<bool> {};

TEST_P(HeldRewrite, LeavesBothBulletinsWhole) {
  const Users users;
  if (!users.why.empty()) GTEST_SKIP() << users.why;
  const std::string strace = usable_strace();
  if (strace.empty()) GTEST_SKIP() << "strace missing or may not trace here";
  const Board board(Ids{}, record("01-15-1994", {900, 800, 700, 600, 500, 400, 1000}));
  const TempDir other;
  write_bytes(other / "wktally.dat", record("01-15-1994", {0, 0, 0, 0, 0, 0, 1}));
  std::optional<Holder> reader;
  if (GetParam()) {
    reader.emplace(users.daemon, read_lock(board.ans, LockKind::kOfdRead));
    ASSERT_EQ(reader->answer(), "");
  }
  RunOptions traced;
  traced.binary = strace;
  const Child a =
      start({"-f", "-qq", "-o", "/dev/null", "-e", "trace=ftruncate", "-e",
             "inject=ftruncate:delay_enter=1500000:when=1", "--", WKTALLY_BINARY, "text/weekly"},
            board.dir.path(), traced);
  bool held = false;
  for (int i = 0; i < 500 && !held; ++i) {
    held = read_bytes(board.ans) != kOldAnsi;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Result b = run({board.dir / "text/weekly"}, other.path());
  const Result ra = finish(a);
  ASSERT_TRUE(held) << "board A never wrote its ANSI bulletin: the test proves nothing";
  EXPECT_EQ(ra.code, 0);
  const std::string ans = read_bytes(board.ans), asc = read_bytes(board.asc);
  bool whole = false;
  for (const std::string& rec : {read_bytes(board.tally), read_bytes(other / "wktally.dat")}) {
    whole = whole || (ans == expected_bulletin(true, rec) && asc == expected_bulletin(false, rec));
  }
  EXPECT_TRUE(whole) << "torn or disagreeing: ANSI " << ans.size() << " bytes, plain " << asc.size()
                     << " bytes; board B's exit " << b.code;
}

INSTANTIATE_TEST_SUITE_P(Readers, HeldRewrite, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "reader" : "no_reader"; });

// ---------------------------------------------------------------------------------------------
// A file server's lease on a bulletin rewritten in place, let go 50 ms after the run asks: waited
// out, the call counted and both bulletins new.

struct LeaseCase {
  const char* name;
  bool as_nobody;
  bool on_ansi;  // else on the plain bulletin
};
void PrintTo(const LeaseCase& c, std::ostream* os) {
  *os << c.name;
}

class LeaseOnBulletin : public ::testing::TestWithParam<LeaseCase> {};

TEST_P(LeaseOnBulletin, IsWaitedOut) {
  const LeaseCase& c = GetParam();
  const Users users;
  if (!users.why.empty()) GTEST_SKIP() << users.why;
  Runner runner(c.as_nobody);
  if (!runner.why.empty()) GTEST_SKIP() << runner.why;
  const std::string before = record("01-15-1994", kSome);
  const Board board(c.as_nobody ? users.nobody : Ids{}, before);
  // Root holds the lease, as a file server does (one may lease any file).
  LeaseHolder server(c.on_ansi ? board.ans : board.asc, std::chrono::milliseconds(50));
  const std::string held = server.next();
  if (held != "L") GTEST_SKIP() << held;

  const Result r = run({"text/weekly"}, board.dir.path(), runner.options);

  EXPECT_EQ(r.code, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(calls_in(read_bytes(board.tally)), calls_in(before) + 1);
  board.expect_charted();
}

INSTANTIATE_TEST_SUITE_P(Leases, LeaseOnBulletin,
                         ::testing::Values(LeaseCase{"on_ansi_root", false, true},
                                           LeaseCase{"on_ansi_nobody", true, true},
                                           LeaseCase{"on_plain_nobody", true, false}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// A rewrite in place that cannot be written whole: a file-size limit (ulimit -f) between the old
// ANSI bulletin's length and the new one's, or a plain bulletin whose new file cannot be made.
// Both bulletins stay byte for byte as they were; the call is counted.

enum class Lack { kFileSizeLimit, kPlainDirectoryShut };

struct TornCase {
  const char* name;
  bool as_nobody;
  Lack lack;
  const char* message;
  const char* address;
};
void PrintTo(const TornCase& c, std::ostream* os) {
  *os << c.name;
}

class RewriteInPlaceWithoutRoom : public ::testing::TestWithParam<TornCase> {};

TEST_P(RewriteInPlaceWithoutRoom, LeavesBothBulletinsAsTheyWere) {
  const TornCase& c = GetParam();
  const Users users;
  if (!users.why.empty()) GTEST_SKIP() << users.why;
  Runner runner(c.as_nobody);
  if (!runner.why.empty()) GTEST_SKIP() << runner.why;
  const std::string before = record("01-15-1994", kSome);
  const Board board(c.as_nobody ? users.nobody : Ids{}, before);
  std::string asc = board.asc;
  if (c.lack == Lack::kFileSizeLimit) {
    // The ANSI bulletin is about 3.6 KB, its old text 2000 bytes.
    runner.options.file_size_limit = 2048;
  } else {
    // The plain bulletin, in a directory of root's, has one name only: it is renamed over, and
    // its new file cannot be made there.
    fs::create_directories(board.dir / "shut");
    asc = board.dir / "shut/WEEKLY.ASC";
    write_bytes(asc, kOldPlain);
    give(asc, c.as_nobody ? users.nobody : Ids{});
    fs::create_symlink("../shut/WEEKLY.ASC", board.dir / "text/PLAIN.ASC");
    fs::rename(board.dir / "text/WEEKLY.ANS", board.dir / "text/PLAIN.ANS");
  }
  const std::string arg = c.lack == Lack::kFileSizeLimit ? "text/weekly" : "text/plain";
  const std::string ans = c.lack == Lack::kFileSizeLimit ? board.ans : board.dir / "text/PLAIN.ANS";

  const Result r = run({arg}, board.dir.path(), runner.options);

  expect_fatal(r, c.message, c.address);
  EXPECT_TRUE(same_bytes(read_bytes(ans), kOldAnsi));
  EXPECT_TRUE(same_bytes(read_bytes(asc), kOldPlain));
  EXPECT_TRUE(same_bytes(read_bytes(board.dir / "show/WEEKLY.ANS"), kOldAnsi));
  EXPECT_FALSE(has_temp_file(board.dir.path()));
  EXPECT_EQ(calls_in(read_bytes(board.tally)), calls_in(before) + 1);
}

INSTANTIATE_TEST_SUITE_P(Lacks, RewriteInPlaceWithoutRoom,
                         ::testing::Values(TornCase{"file_size_limit_root", false,
                                                    Lack::kFileSizeLimit, "Disk full", "0003:0004"},
                                           TornCase{"file_size_limit_nobody", true,
                                                    Lack::kFileSizeLimit, "Disk full", "0003:0004"},
                                           TornCase{"plain_directory_shut_nobody", true,
                                                    Lack::kPlainDirectoryShut,
                                                    "Path/File access error", "0003:0003"}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// With fs.protected_hardlinks at 0, daemon hard-links a file of the board user's (or root's)
// under the missing WEEKLY.ANS in a shared bulletin directory (root's, mode 1777). The run
// replaces the name with a new file of its own, or fails, but never writes into the linked file:
// not even where every one of its names for that new file is daemon's, and so no new file is to
// be had.

struct LinkCase {
  const char* name;
  bool as_nobody;
  bool roots_victim;         // the linked file is root's (mode 0666), else the runner's own
  int code;                  // the run's exit status
  bool names_taken = false;  // every new-file name of the run's for WEEKLY.ANS is daemon's
};
void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.name;
}

class PlantedHardLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(PlantedHardLink, LinkedFileIsNeverWrittenInto) {
  const LinkCase& c = GetParam();
  const Users users;
  if (!users.why.empty()) GTEST_SKIP() << users.why;
  Runner runner(c.as_nobody);
  if (!runner.why.empty()) GTEST_SKIP() << runner.why;
  const Ids self = c.as_nobody ? users.nobody : Ids{};
  TempDir dir;
  give(dir.path(), self);
  write_bytes(dir / "wktally.dat", record("01-15-1994", kSome));
  give(dir / "wktally.dat", self);
  fs::create_directories(dir / "pub");
  chmod((dir / "pub").c_str(), 01777);
  fs::create_directories(dir / "mine");
  give(dir / "mine", self);
  const std::string victim = dir / "mine/precious.txt";
  const std::string precious = "the user's own file\r\n";
  write_bytes(victim, precious, c.roots_victim ? 0666 : 0644);
  give(victim, c.roots_victim ? Ids{} : self);
  for (int number = 0; c.names_taken && number < 8; ++number) {
    const std::string taken =
        dir / ("pub/" + new_file_name(dir / "wktally.dat", "WEEKLY.ANS", number));
    write_bytes(taken, "daemon's\n");
    give(taken, users.daemon);
  }

  {
    Sysctl unprotected("fs/protected_hardlinks", "0");
    if (!unprotected.ok()) GTEST_SKIP() << "fs.protected_hardlinks cannot be set here";
    const std::string planted = dir / "pub/WEEKLY.ANS";
    Holder daemon(users.daemon, [victim, planted](int tell) {
      Holder::say(tell, link(victim.c_str(), planted.c_str()) == 0
                            ? ""
                            : std::string("no link: ") + std::strerror(errno));
    });
    unprotected.restore();
    ASSERT_EQ(daemon.answer(), "");
  }
  ASSERT_EQ(status_of(victim).st_nlink, 2u);

  const Result r = run({"pub/weekly"}, dir.path(), runner.options);

  EXPECT_EQ(r.code, c.code) << r.errors;
  EXPECT_TRUE(same_bytes(read_bytes(victim), precious));
  if (c.names_taken) {
    EXPECT_EQ(
        r.errors,
        "wktally: pub/WEEKLY.ANS: cannot create a new file in pub: File exists (0003:0003)\n");
  }
  if (c.code == 0) {
    expect_bulletins(dir / "pub/WEEKLY.ANS", dir / "pub/WEEKLY.ASC",
                     read_bytes(dir / "wktally.dat"));
  }
}

INSTANTIATE_TEST_SUITE_P(HardLinks, PlantedHardLink,
                         ::testing::Values(LinkCase{"roots_file_root", false, true, 0},
                                           LinkCase{"own_file_nobody", true, false, 0},
                                           // The sticky directory keeps nobody from renaming
                                           // over root's entry: the run fails, the file stays.
                                           LinkCase{"roots_file_nobody", true, true, 1},
                                           // No new file to be had: the run fails.
                                           LinkCase{"roots_file_root_names_taken", false, true, 1,
                                                    true}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// A change of owner that reports success but does nothing (as some FUSE views do), put under a
// dynamically linked copy of the program with LD_PRELOAD: the new file is not the old bulletin's
// owner's, so the bulletin is rewritten in place instead and keeps its owner and group.

struct ChownCase {
  const char* name;
  bool as_nobody;
  const char* owner;  // the bulletins' owner and group
  const char* group;
};
void PrintTo(const ChownCase& c, std::ostream* os) {
  *os << c.name;
}

class ChownDoingNothing : public ::testing::TestWithParam<ChownCase> {};

TEST_P(ChownDoingNothing, LeavesTheBulletinsWithTheirOwner) {
  const ChownCase& c = GetParam();
  const Users users;
  if (!users.why.empty()) GTEST_SKIP() << users.why;
  Runner runner(c.as_nobody, WKTALLY_DYNAMIC_BINARY);
  if (!runner.why.empty()) GTEST_SKIP() << runner.why;
  fs::copy_file(WKTALLY_CHOWN_SHIM, runner.bin / "chown_shim.so");
  chmod((runner.bin / "chown_shim.so").c_str(), 0755);
  const std::string shim = runner.bin / "chown_shim.so";
  runner.options.before_exec = [shim] {
    setenv("LD_PRELOAD", shim.c_str(), 1);
    // A sanitized program would refuse a library loaded ahead of its runtime.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string options =
        std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  };
  const std::optional<Ids> user = ids_of(c.owner);
  const std::optional<gid_t> group = gid_of(c.group);
  if (!user || !group) GTEST_SKIP() << "no user " << c.owner << " or group " << c.group;
  const Ids owner{user->uid, *group};
  TempDir dir;
  const Ids self = c.as_nobody ? users.nobody : Ids{};
  give(dir.path(), self);
  write_bytes(dir / "wktally.dat", record("01-15-1994", kSome));
  give(dir / "wktally.dat", self);
  for (const char* name : {"WEEKLY.ANS", "WEEKLY.ASC"}) {
    write_bytes(dir / name, kOldPlain, 0664);
    give(dir / name, owner);
  }

  const Result r = run({"weekly"}, dir.path(), runner.options);

  EXPECT_EQ(r.code, 0) << r.errors;
  expect_bulletins(dir / "WEEKLY.ANS", dir / "WEEKLY.ASC", read_bytes(dir / "wktally.dat"));
  for (const char* name : {"WEEKLY.ANS", "WEEKLY.ASC"}) {
    const struct stat st = status_of(dir / name);
    EXPECT_EQ(st.st_uid, owner.uid) << name;
    EXPECT_EQ(st.st_gid, owner.gid) << name;
  }
  EXPECT_FALSE(has_temp_file(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Owners, ChownDoingNothing,
    ::testing::Values(ChownCase{"board_users_files_root", false, "nobody", "nogroup"},
                      ChownCase{"other_group_root", false, "root", "daemon"},
                      ChownCase{"other_group_nobody", true, "nobody", "daemon"}),
    case_name);

}  // namespace
