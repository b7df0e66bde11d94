// The bulletins' new files: made unnamed before the tally is locked and only written, named and
// renamed over under it; what runs killed at random instants leave; the named new files made
// under the lock where the system has no unnamed files (an LD_PRELOAD library refusing
// O_TMPFILE), which give the same bulletins; files a root run creates in another user's
// directory given to that user, a missing bulletin created in place among them; and the line for a
// new file that cannot be created.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <random>

#include "support/program.h"

namespace {

using namespace wktally_test;

// A board in `work_` (the tally there, the bulletins there or in text/), run by root or by
// nobody; copies of the programs and the library in `bin_`; standard error and the library's log
// in `logs_`, which anyone may write.
class NewFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!users_.why.empty()) GTEST_SKIP() << users_.why;
    nobody_ = users_.nobody.uid;
    nogroup_ = users_.nobody.gid;
    chmod(logs_.path().c_str(), 0777);
  }

  // Options that run the program as nobody or root, with O_TMPFILE refused when `refuse`.
  RunOptions options(bool as_nobody, bool refuse = false) const {
    RunOptions o;
    if (refuse) {
      o.binary = program_copy(bin_, WKTALLY_DYNAMIC_BINARY);
      fs::copy_file(WKTALLY_TMPFILE_SHIM, bin_ / "tmpfile_shim.so",
                    fs::copy_options::overwrite_existing);
      chmod((bin_ / "tmpfile_shim.so").c_str(), 0755);
    } else if (as_nobody) {
      o.binary = program_copy(bin_);
    }
    o.as_nobody = as_nobody;
    o.keep_errors = true;
    const std::string shim = bin_ / "tmpfile_shim.so", refusals = logs_ / "refusals";
    o.before_exec = [shim, refusals, refuse] {
      if (!refuse) return;
      setenv("LD_PRELOAD", shim.c_str(), 1);
      setenv("TMPFILE_SHIM_LOG", refusals.c_str(), 1);
      // A sanitized program would refuse a library loaded ahead of its runtime.
      const char* asan = getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS",
             (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    };
    return o;
  }

  // True when the library refused an O_TMPFILE open since the last call.
  bool refused_tmpfile() const {
    const bool met = !read_bytes(logs_ / "refusals").empty();
    std::remove((logs_ / "refusals").c_str());
    return met;
  }

  TempDir work_, bin_, logs_;
  const Users users_;
  uid_t nobody_ = 0;
  gid_t nogroup_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Runs killed at random instants (SIGKILL, which no hold keeps out), as root and as nobody, with
// the bulletins already there, so that a new file takes a name of its own for a moment before it
// is exchanged with the old bulletin, which goes once both are in place. Only a kill in those
// instants leaves a `.wktally.` entry. Never a torn bulletin: each is the whole chart of one of
// the tallies the runs left. A last run, not killed, leaves bulletins that agree with the tally.
// The seed is printed, and WKTALLY_KILL_SEED repeats it.

struct KillCase {
  const char* name;
  bool as_nobody;
};
void PrintTo(const KillCase& c, std::ostream* os) {
  *os << c.name;
}

class KilledRuns : public NewFiles, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledRuns, LeaveNoNewFileAndWholeBulletins) {
  const KillCase& c = GetParam();
  constexpr int kKills = 300;
  const char* given = getenv("WKTALLY_KILL_SEED");
  const unsigned seed =
      given != nullptr ? unsigned(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("kill seed: %u (WKTALLY_KILL_SEED=%u repeats it)\n", seed, seed);
  RecordProperty("kill_seed", std::to_string(seed));
  std::mt19937 random(seed);

  const std::string tally = work_ / "wktally.dat", ans = work_ / "WEEKLY.ANS",
                    asc = work_ / "WEEKLY.ASC";
  if (c.as_nobody) {
    ASSERT_EQ(chown(work_.path().c_str(), nobody_, nogroup_), 0);
  }
  // Nobody's runs take the user straight before the exec, with no runuser ahead of the program to
  // take up the kill instants.
  RunOptions o = options(false);
  if (c.as_nobody) {
    o.binary = program_copy(bin_);
    const std::function<void()> then = o.before_exec;
    const uid_t uid = nobody_;
    const gid_t gid = nogroup_;
    o.before_exec = [then, uid, gid] {
      then();
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    };
  }
  const Result primed = run({"weekly"}, work_.path(), o);
  ASSERT_EQ(primed.code, 0) << primed.errors;
  std::vector<std::string> records = {read_bytes(tally)};

  // Kill instants from the fork, uniform up to `span`, which follows the machine's pace: doubled
  // while most runs die before counting their call, halved while most get past it.
  int span_us = 4000, left = 0, counted_in_round = 0, rounds_kills = 0;
  for (int kill_no = 0; kill_no < kKills; ++kill_no) {
    const std::string before = read_bytes(tally);
    const Child child = start({"weekly"}, work_.path(), o);
    ASSERT_GT(child.pid, 0);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, span_us)(random)));
    kill(child.pid, SIGKILL);
    finish(child);
    if (has_temp_file(work_.path())) {
      ++left;
      for (const auto& name : entries(work_.path()))
        if (name.rfind(".wktally.", 0) == 0) fs::remove(work_ / name);
    }
    const std::string now = read_bytes(tally);
    if (now != before) {
      ++counted_in_round;
      records.push_back(now);
    }
    for (const auto& [path, ansi] : {std::pair{ans, true}, std::pair{asc, false}}) {
      const std::string bulletin = read_bytes(path);
      bool whole = false;
      for (const std::string& rec : records)
        whole = whole || bulletin == expected_bulletin(ansi, rec);
      ASSERT_TRUE(whole) << path << " torn after kill " << kill_no << ", seed " << seed;
    }
    if (++rounds_kills == 20) {
      if (counted_in_round < 5 && span_us < 256000) span_us *= 2;
      if (counted_in_round > 15 && span_us > 500) span_us /= 2;
      rounds_kills = counted_in_round = 0;
    }
  }
  // Entries come only from kills in the instants of the renames (see KilledHeld for the rest of
  // the locked section): 5 to 17 of the 300 in trials, and about 25 where the new files are made
  // and named under the lock.
  std::printf("new files left by %d of %d kills\n", left, kKills);
  EXPECT_LE(left, kKills / 10) << "new files left by " << left << " of " << kKills
                               << " kills, seed " << seed;

  const Result r = run({"weekly"}, work_.path(), o);
  EXPECT_EQ(r.code, 0) << r.errors;
  expect_bulletins(ans, asc, read_bytes(tally));
  EXPECT_FALSE(has_temp_file(work_.path()));
}

INSTANTIATE_TEST_SUITE_P(Kills, KilledRuns,
                         ::testing::Values(KillCase{"root", false}, KillCase{"nobody", true}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// A run killed while strace holds it under the lock, before its new files have names (just after
// the ANSI bulletin's text is written into its new file). Made unnamed, the new files go with the
// run and nothing is left; made under the lock (O_TMPFILE refused), the board's named new files
// stay, and the next run removes them. The bulletins stay as they were, the call counted, and the
// next run charts it.

struct HeldCase {
  const char* name;
  const char* held;  // the pwrite64 held, by number: the tally's is the first
  bool refuse;       // O_TMPFILE refused
  bool left;         // new files left behind
};
void PrintTo(const HeldCase& c, std::ostream* os) {
  *os << c.name;
}

class KilledHeld : public NewFiles, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(KilledHeld, LeavesNewFilesOnlyWhenNamed) {
  const HeldCase& c = GetParam();
  const std::string strace = usable_strace();
  if (strace.empty()) GTEST_SKIP() << "strace missing or may not trace here";
  RunOptions o = options(false, c.refuse);
  const Result primed = run({"weekly"}, work_.path(), o);
  ASSERT_EQ(primed.code, 0) << primed.errors;
  const std::string tally = work_ / "wktally.dat", ans = work_ / "WEEKLY.ANS",
                    asc = work_ / "WEEKLY.ASC";
  const std::string old_ans = read_bytes(ans), old_asc = read_bytes(asc),
                    counted_before = read_bytes(tally);
  const std::string program = o.binary;
  o.binary = strace;
  const std::function<void()> then = o.before_exec;
  o.before_exec = [then] {
    then();
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(),
           1);
  };
  const Child child = start(
      {"-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
       std::string("inject=pwrite64:delay_exit=3000000:when=") + c.held, "--", program, "weekly"},
      work_.path(), o);
  // The run is held once the tally shows the call (and, for the second write, a little after).
  for (int i = 0; i < 2500 && read_bytes(tally) == counted_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  pid_t tracee = -1;
  std::ifstream children("/proc/" + std::to_string(child.pid) + "/task/" +
                         std::to_string(child.pid) + "/children");
  children >> tracee;
  ASSERT_GT(tracee, 0) << "no run under strace";
  ASSERT_EQ(kill(tracee, SIGKILL), 0);
  finish(child);

  EXPECT_NE(read_bytes(tally), counted_before) << "the call not counted";
  EXPECT_TRUE(same_bytes(read_bytes(ans), old_ans));
  EXPECT_TRUE(same_bytes(read_bytes(asc), old_asc));
  EXPECT_EQ(has_temp_file(work_.path()), c.left);

  const Result again = run({"weekly"}, work_.path(), options(false, c.refuse));
  ASSERT_EQ(again.code, 0) << again.errors;
  expect_bulletins(ans, asc, read_bytes(tally));
  EXPECT_FALSE(has_temp_file(work_.path()));
}

INSTANTIATE_TEST_SUITE_P(Kills, KilledHeld,
                         ::testing::Values(HeldCase{"tally_written", "1", false, false},
                                           HeldCase{"ansi_written", "2", false, false},
                                           HeldCase{"ansi_written_without_unnamed_files", "2", true,
                                                    true}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// The bulletins' locked section, traced: from their lock to its unlock no file is created (no open
// with O_CREAT or O_TMPFILE) and no owner or mode is set; the new files are named there (linkat)
// and put in place. For bulletins missing and existing, as root and as nobody.

struct TraceCase {
  const char* name;
  bool as_nobody;
  bool existing;
};
void PrintTo(const TraceCase& c, std::ostream* os) {
  *os << c.name;
}

class LockedSection : public NewFiles, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(LockedSection, CreatesNothing) {
  const TraceCase& c = GetParam();
  const std::string strace = usable_strace();
  if (strace.empty()) GTEST_SKIP() << "strace missing or may not trace here";
  if (c.as_nobody) {
    ASSERT_EQ(chown(work_.path().c_str(), nobody_, nogroup_), 0);
  }
  RunOptions o = options(c.as_nobody);
  if (c.existing) {
    const Result primed = run({"weekly"}, work_.path(), o);
    ASSERT_EQ(primed.code, 0) << primed.errors;
  }
  const std::string program = o.binary, trace = logs_ / "trace";
  o.binary = strace;
  const std::function<void()> then = o.before_exec;
  o.before_exec = [then] {
    then();
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(),
           1);  // no leak check under a tracer
  };
  const Result r = run({"-f", "-o", trace, "-e",
                        "trace=fcntl,openat,fchmod,fchown,linkat,renameat2", program, "weekly"},
                       work_.path(), o);
  ASSERT_EQ(r.code, 0) << r.errors;

  std::ifstream in(trace);
  std::string line, created, named;
  bool locked = false, unlocked = false;
  while (std::getline(in, line)) {
    // The bulletins' lock: the byte after the tally's record.
    const bool bulletins = line.find("l_start=38,") != std::string::npos;
    if (bulletins && line.find("F_WRLCK") != std::string::npos &&
        line.find("= 0") != std::string::npos)
      locked = true;
    if (!locked || unlocked) continue;
    if (bulletins && line.find("F_UNLCK") != std::string::npos) unlocked = true;
    const bool opens =
        line.find("openat(") != std::string::npos &&
        (line.find("O_CREAT") != std::string::npos || line.find("O_TMPFILE") != std::string::npos);
    if (opens || line.find("fchmod(") != std::string::npos ||
        line.find("fchown(") != std::string::npos)
      created += line + "\n";
    if (line.find("linkat(") != std::string::npos) named += line + "\n";
  }
  EXPECT_TRUE(locked && unlocked) << "no locked section in the trace";
  EXPECT_EQ(created, "") << "made or set under the lock";
  EXPECT_NE(named, "") << "no new file named under the lock";
  expect_bulletins(work_ / "WEEKLY.ANS", work_ / "WEEKLY.ASC", read_bytes(work_ / "wktally.dat"));
  EXPECT_FALSE(has_temp_file(work_.path()));
}

INSTANTIATE_TEST_SUITE_P(Traced, LockedSection,
                         ::testing::Values(TraceCase{"root_missing", false, false},
                                           TraceCase{"root_existing", false, true},
                                           TraceCase{"nobody_missing", true, false},
                                           TraceCase{"nobody_existing", true, true}),
                         case_name);

// A missing ANSI bulletin's new file, linked straight under its name (strace holds the run just
// after that link), is taken back out when another user then plants the plain bulletin's missing
// name in the shared bulletin directory: that one is refused, and neither bulletin is left.
TEST_F(NewFiles, LinkedBulletinTakenBackWhenThePlainOneIsRefused) {
  const std::string strace = usable_strace();
  if (strace.empty()) GTEST_SKIP() << "strace missing or may not trace here";
  const std::string text = work_ / "text";
  ASSERT_TRUE(fs::create_directory(text));
  chmod(text.c_str(), 01777);
  // An existing tally: a run that starts one says so on standard error, which is checked here.
  write_bytes(work_ / "wktally.dat", "");
  RunOptions o = options(false);
  o.binary = strace;
  const std::function<void()> then = o.before_exec;
  o.before_exec = [then] {
    then();
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(),
           1);
  };
  const Child child =
      start({"-f", "-qq", "-o", "/dev/null", "-e", "trace=linkat", "-e",
             "inject=linkat:delay_exit=1500000:when=1", "--", WKTALLY_BINARY, "text/weekly"},
            work_.path(), o);
  for (int i = 0; i < 2000 && !fs::exists(text + "/WEEKLY.ANS"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(fs::exists(text + "/WEEKLY.ANS")) << "the ANSI bulletin never linked";
  write_bytes(text + "/WEEKLY.ASC", "hers\r\n");
  ASSERT_EQ(chown((text + "/WEEKLY.ASC").c_str(), users_.daemon.uid, users_.daemon.gid), 0);
  const Result r = finish(child);

  expect_fatal(r, "Path/File access error", "0003:0001");
  EXPECT_EQ(r.errors,
            "wktally: text/WEEKLY.ASC: owned by another user in a shared directory "
            "(0003:0001)\n");
  EXPECT_EQ(entries(text), std::set<std::string>{"WEEKLY.ASC"});
  EXPECT_EQ(read_bytes(text + "/WEEKLY.ASC"), "hers\r\n");
}

// ---------------------------------------------------------------------------------------------
// Without unnamed files (every O_TMPFILE open refused), the new files are made under the lock
// under the board's names: the same bulletins, byte for byte, with the same bits, owner and
// group, and nothing else left, as where unnamed files are made. Each scene is set up twice, run
// twice (making the bulletins, then replacing them) with and without the refusal.

struct FallbackCase {
  const char* name;
  bool as_nobody;
  mode_t umask;
  mode_t existing_mode;    // the bulletins there before the first run with these bits; 0: none
  bool daemons_bulletins;  // those bulletins daemon's, handed over by root's new files
  bool nobodys_directory;  // the working directory nobody's (and group daemon's)
};
void PrintTo(const FallbackCase& c, std::ostream* os) {
  *os << c.name;
}

class Fallback : public NewFiles, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(Fallback, GivesTheSameBulletins) {
  const FallbackCase& c = GetParam();
  const TempDir with, without;
  struct Seen {
    std::map<std::string, std::string> tree;
    std::map<std::string, std::string> ids;  // owner, group and bits of each entry
  };
  Seen seen[2];
  for (const bool refuse : {false, true}) {
    const TempDir& dir = refuse ? without : with;
    if (c.as_nobody || c.nobodys_directory) {
      ASSERT_EQ(chown(dir.path().c_str(), nobody_, c.nobodys_directory ? users_.daemons : nogroup_),
                0);
    }
    // One tally for both, so that the charts compare.
    write_bytes(dir / "wktally.dat", record("01-15-1994", before_today(kSome)), 0660);
    if (c.as_nobody) {
      ASSERT_EQ(chown((dir / "wktally.dat").c_str(), nobody_, nogroup_), 0);
    }
    for (const char* name : {"WEEKLY.ANS", "WEEKLY.ASC"}) {
      if (c.existing_mode == 0) continue;
      write_bytes(dir / name, "old\r\n", c.existing_mode);
      if (c.daemons_bulletins) {
        ASSERT_EQ(chown((dir / name).c_str(), users_.daemon.uid, users_.daemons), 0);
      }
      if (c.as_nobody) {
        ASSERT_EQ(chown((dir / name).c_str(), nobody_, nogroup_), 0);
      }
    }
    RunOptions o = options(c.as_nobody, refuse);
    o.umask = c.umask;
    refused_tmpfile();
    for (int round = 0; round < 2; ++round) {
      const Result r = run({"weekly"}, dir.path(), o);
      ASSERT_EQ(r.code, 0) << (refuse ? "refused: " : "") << r.errors;
    }
    EXPECT_EQ(refused_tmpfile(), refuse) << "the refusal met, or not met";
    seen[refuse].tree = listing(dir.path());
    for (const auto& [name, bytes] : seen[refuse].tree) {
      const struct stat st = status_of(dir / name);
      seen[refuse].ids[name] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                               std::to_string(st.st_mode & 07777);
    }
  }
  EXPECT_EQ(tree_of(seen[1].tree), tree_of(seen[0].tree));
  for (const auto& [name, bytes] : seen[0].tree) {
    EXPECT_TRUE(same_bytes(seen[1].tree[name], bytes)) << name;
    EXPECT_EQ(seen[1].ids[name], seen[0].ids[name]) << name << ": owner, group and bits";
  }
  EXPECT_TRUE(
      same_bytes(seen[0].tree["WEEKLY.ANS"], expected_bulletin(true, seen[0].tree["wktally.dat"])));
  EXPECT_FALSE(has_temp_file(with.path()));
  EXPECT_FALSE(has_temp_file(without.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Refused, Fallback,
    ::testing::Values(FallbackCase{"root_missing", false, 022, 0, false, false},
                      FallbackCase{"root_daemons_0640_umask_077", false, 077, 0640, true, false},
                      FallbackCase{"nobody_0604_umask_077", true, 077, 0604, false, false},
                      FallbackCase{"nobody_missing_umask_027", true, 027, 0, false, false},
                      FallbackCase{"root_missing_in_nobodys_directory", false, 022, 0, false,
                                   true}),
    case_name);

// ---------------------------------------------------------------------------------------------
// A root run in a fresh board directory that belongs to nobody (its group daemon), then the
// board's own run as nobody: every file root created (the tally, the bulletins) is nobody's and
// the directory's group's, and the board's run succeeds and writes both bulletins anew. Likewise
// a first RESET typed as root. With unnamed files and without.

struct RootCase {
  const char* name;
  const char* first;   // root's command
  const char* second;  // the board's argument
  const char* base;    // the bulletins' path from the board directory, less the extension
  bool refuse;         // O_TMPFILE refused
};
void PrintTo(const RootCase& c, std::ostream* os) {
  *os << c.name;
}

class RootRun : public NewFiles, public ::testing::WithParamInterface<RootCase> {};

TEST_P(RootRun, LeavesTheBoardItsFiles) {
  const RootCase& c = GetParam();
  const gid_t group = users_.daemons;
  const std::string board = work_ / "board";
  ASSERT_TRUE(fs::create_directories(board + "/text"));
  for (const std::string& d : {board, board + "/text"}) {
    ASSERT_EQ(chown(d.c_str(), nobody_, group), 0);
    chmod(d.c_str(), 0755);
  }
  const std::string ans = board + "/" + c.base + ".ANS", asc = board + "/" + c.base + ".ASC";

  const Result first = run({c.first}, board, options(false, c.refuse));
  ASSERT_EQ(first.code, 0) << first.errors;
  std::vector<std::string> made = {board + "/wktally.dat"};
  if (std::string(c.first) != "RESET") made.insert(made.end(), {ans, asc});
  for (const std::string& path : made) {
    const struct stat st = status_of(path);
    EXPECT_EQ(st.st_uid, nobody_) << path;
    EXPECT_EQ(st.st_gid, group) << path << ": the directory's group";
  }
  const Result second = run({c.second}, board, options(true, c.refuse));
  EXPECT_EQ(second.code, 0) << second.errors;
  EXPECT_EQ(second.errors, "");
  const std::string rec = read_bytes(board + "/wktally.dat");
  expect_bulletins(ans, asc, rec);
  EXPECT_EQ(status_of(ans).st_uid, nobody_);
  EXPECT_FALSE(has_temp_file(board));
}

INSTANTIATE_TEST_SUITE_P(
    AsRoot, RootRun,
    ::testing::Values(
        RootCase{"counting", "weekly", "weekly", "WEEKLY", false},
        RootCase{"counting_into_text", "text/weekly", "text/weekly", "text/WEEKLY", false},
        RootCase{"counting_without_unnamed_files", "weekly", "weekly", "WEEKLY", true},
        RootCase{"reset", "RESET", "weekly", "WEEKLY", false},
        RootCase{"reset_without_unnamed_files", "RESET", "text/weekly", "text/WEEKLY", true}),
    case_name);

// ---------------------------------------------------------------------------------------------
// A root run with no new file to be had for the missing plain bulletin (O_TMPFILE refused, and
// every one of the board's names for it daemon's, in a shared directory that is nobody's): the
// bulletin is created in place, given to nobody and the directory's group before it is written,
// as the ANSI bulletin's new file is; the board's own run then rewrites both.

TEST_F(NewFiles, RootCreatesInPlaceForTheDirectorysOwner) {
  ASSERT_EQ(chown(work_.path().c_str(), nobody_, users_.daemons), 0);
  ASSERT_EQ(chmod(work_.path().c_str(), 01777), 0);
  const std::string tally = work_ / "wktally.dat";
  write_bytes(tally, record("01-15-1994", before_today(kSome)), 0660);
  ASSERT_EQ(chown(tally.c_str(), nobody_, users_.daemons), 0);
  std::vector<std::string> taken;
  for (int number = 0; number < 8; ++number) {
    taken.push_back(work_ / new_file_name(tally, "WEEKLY.ASC", number));
    write_bytes(taken.back(), "hers\n", 0644);
    ASSERT_EQ(chown(taken.back().c_str(), users_.daemon.uid, users_.daemons), 0);
  }
  for (const bool as_nobody : {false, true}) {
    const Result r = run({"weekly"}, work_.path(), options(as_nobody, true));
    ASSERT_EQ(r.code, 0) << (as_nobody ? "nobody: " : "root: ") << r.errors;
    EXPECT_TRUE(refused_tmpfile());
    for (const char* name : {"WEEKLY.ANS", "WEEKLY.ASC"}) {
      const struct stat st = status_of(work_ / name);
      EXPECT_EQ(st.st_uid, nobody_) << name;
      EXPECT_EQ(st.st_gid, users_.daemons) << name << ": the directory's group";
    }
  }
  expect_bulletins(work_ / "WEEKLY.ANS", work_ / "WEEKLY.ASC", read_bytes(tally));
  for (const std::string& name : taken) EXPECT_TRUE(same_bytes(read_bytes(name), "hers\n")) << name;
  EXPECT_EQ(entries(work_.path()).size(), 3u + taken.size());  // nothing else made, or left
}

// ---------------------------------------------------------------------------------------------
// A new file that cannot be created (nobody's run, the bulletins' directory read-only): the call
// is counted, the console shows the usual report, and the line on standard error names the
// bulletin and its directory, never the board's hidden name for the new file. The same with and
// without unnamed files.

struct RefusedCase {
  const char* name;
  const char* base;   // the argument
  const char* where;  // the bulletins' directory, "" for the working directory
  bool existing;      // the bulletins already there
  bool refuse;        // O_TMPFILE refused
  const char* line;
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class CreationRefused : public NewFiles, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(CreationRefused, NamesTheBulletinAndItsDirectory) {
  const RefusedCase& c = GetParam();
  const std::string where = std::string(c.where).empty() ? work_.path() : work_ / c.where;
  if (!std::string(c.where).empty()) {
    ASSERT_TRUE(fs::create_directory(where));
  }
  ASSERT_EQ(chown(work_.path().c_str(), nobody_, nogroup_), 0);
  ASSERT_EQ(chown(where.c_str(), nobody_, nogroup_), 0);
  const std::string tally = work_ / "wktally.dat";
  write_bytes(tally, record("01-15-1994", before_today(kSome)), 0660);
  ASSERT_EQ(chown(tally.c_str(), nobody_, nogroup_), 0);
  if (c.existing) {
    for (const char* name : {"/WEEKLY.ANS", "/WEEKLY.ASC"}) {
      write_bytes(where + name, "old\r\n");
      ASSERT_EQ(chown((where + name).c_str(), nobody_, nogroup_), 0);
    }
  }
  chmod(where.c_str(), 0555);

  const Result r = run({c.base}, work_.path(), options(true, c.refuse));
  chmod(where.c_str(), 0755);

  expect_fatal(r, "Path/File access error", "0003:0003");
  EXPECT_EQ(r.errors, c.line);
  EXPECT_TRUE(same_bytes(read_bytes(tally), record("01-15-1994", kSome))) << "call not counted";
  EXPECT_FALSE(has_temp_file(work_.path()));
}

INSTANTIATE_TEST_SUITE_P(
    ReadOnly, CreationRefused,
    ::testing::Values(
        RefusedCase{"subdirectory", "text/weekly", "text", false, false,
                    "wktally: text/WEEKLY.ANS: cannot create a new file in text: Permission denied "
                    "(0003:0003)\n"},
        RefusedCase{"subdirectory_existing", "text/weekly", "text", true, false,
                    "wktally: text/WEEKLY.ANS: cannot create a new file in text: Permission denied "
                    "(0003:0003)\n"},
        RefusedCase{"subdirectory_without_unnamed_files", "text/weekly", "text", false, true,
                    "wktally: text/WEEKLY.ANS: cannot create a new file in text: Permission denied "
                    "(0003:0003)\n"},
        RefusedCase{"working_directory_existing", "weekly", "", true, false,
                    "wktally: WEEKLY.ANS: cannot create a new file in .: Permission denied "
                    "(0003:0003)\n"}),
    case_name);

}  // namespace
