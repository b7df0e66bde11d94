// Runs the built wktally binary where signals, a file server's lease, a jail or a reader that never
// reads would catch it in the wrong place: signals that end or stop it sent while it waits for or
// holds the tally's lock (one at a time, and in seeded storms at random instants), a board's own
// alarm, a lease on the tally, a jail without /dev/null, standard output a pipe nobody reads. Each
// run must count its call once (or refuse before counting), leave both bulletins whole and in
// step with the tally, leave no new file behind and never stay stopped holding the lock.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/lease.h"
#include "support/program.h"

namespace {

using namespace wktally_test;
using Clock = std::chrono::steady_clock;

// A hung run is killed after this long; no run here needs more than its 10 s lock wait and a
// second.
constexpr double kHang = 30;

// ---------------------------------------------------------------------------------------------
// Starting and ending runs.

// How a run ended: exit status, 1000 + signal when a signal ended it, -1 when it neither ended
// nor (when asked) stopped in time and was killed.
struct Ending {
  int code = -1;
  bool stopped = false;
  double seconds = 0;  // from the call of await to the end (or the stop)
  std::string out;
};

// What to do with a run that neither ended nor stopped in time.
enum class Late { kill, keep };

// Waits up to `seconds` for the run to end, or also to stop when `stops`, gathering its output.
// A run that does neither is reported and killed (kill_hung), unless `late` says keep. A stopped
// run keeps its output pipe.
Ending await(Child& child, double seconds, bool stops = false, Late late = Late::kill) {
  Ending e;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  int status = 0;
  for (;;) {
    if (child.out >= 0 && !drain(child.out, e.out)) {
      close(child.out);
      child.out = -1;
    }
    const pid_t done = waitpid(child.pid, &status, WNOHANG | (stops ? WUNTRACED : 0));
    if (done == child.pid) break;
    if (Clock::now() >= deadline) {
      if (late == Late::keep) return e;
      kill_hung(child, seconds);
      if (child.out >= 0) close(child.out);
      child.out = -1;
      return e;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  e.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (WIFSTOPPED(status)) {
    e.stopped = true;
    return e;
  }
  if (child.out >= 0) {
    while (drain(child.out, e.out)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    close(child.out);
    child.out = -1;
  }
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.code = 1000 + WTERMSIG(status);
  return e;
}

// Options for a run in a process group of its own, so that a hung one can be killed whole, and
// without core files (SIGQUIT and SIGABRT would drop one in the working directory).
RunOptions grouped(std::function<void()> prepare = nullptr) {
  RunOptions options;
  options.own_group = true;
  options.before_exec = [prepare] {
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    if (prepare) prepare();
  };
  return options;
}

std::string signal_name(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
    return sig == SIGRTMAX ? "SIGRTMAX" : "SIGRTMIN_" + std::to_string(sig - SIGRTMIN);
  }
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(sig);
}

// The seed of a storm: WKTALLY_SEED when set (to run a failed storm again), else a fresh one;
// printed either way.
unsigned storm_seed() {
  const char* given = std::getenv("WKTALLY_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                         : std::random_device{}();
  std::cout << "storm seed " << seed << " (run again with WKTALLY_SEED=" << seed << ")\n";
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

// The tally and both bulletins of `dir` agree: each bulletin is the one the tally's record makes,
// or, while no call was counted, neither exists. Nothing else is in `dir`.
void expect_in_step(const TempDir& dir, const std::string& where) {
  const std::string rec = read_bytes(dir / "wktally.dat");
  const std::set<std::string> names = entries(dir.path());
  if (rec.size() == 38 && calls_in(rec) > 0) {
    EXPECT_EQ(names, (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"})) << where;
    EXPECT_TRUE(same_bytes(read_bytes(dir / "WEEKLY.ANS"), expected_bulletin(true, rec))) << where;
    EXPECT_TRUE(same_bytes(read_bytes(dir / "WEEKLY.ASC"), expected_bulletin(false, rec))) << where;
  } else {
    EXPECT_TRUE(names.empty() || names == std::set<std::string>{"wktally.dat"}) << where;
  }
}

// Returns true when another node could take the tally's lock now (so no run holds it).
bool lock_is_free(const std::string& tally) {
  const int fd = hold_lock(tally);
  if (fd < 0) return errno == ENOENT;
  close(fd);
  return true;
}

// ---------------------------------------------------------------------------------------------
// A signal that arrives while the run waits for another node's lock waits too: the run counts,
// puts both bulletins in place, lets the lock go, and only then ends or stops by the signal.

class HeldWhileWaiting : public TallyLockedWith<int> {
 protected:
  const std::string after_ = record("01-15-1994", kSome);
};

bool stops(int sig) {
  return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

TEST_P(HeldWhileWaiting, TakesEffectOnlyOnceTheLockIsLetGo) {
  const int sig = GetParam();
  Child child = start({"weekly"}, dir_.path(), grouped());
  ASSERT_TRUE(lock_waiters(tally_));
  kill(child.pid, sig);
  // While the lock is still another's, the signal neither ended nor stopped the run.
  const Ending early = await(child, 0.2, true, Late::keep);
  ASSERT_EQ(early.code, -1) << signal_name(sig) << " acted during the wait: " << early.code
                            << (early.stopped ? " (stopped)" : "");
  ASSERT_FALSE(early.stopped) << signal_name(sig) << " stopped the run during the wait";
  EXPECT_EQ(read_bytes(tally_), before_);
  release();

  Ending e = await(child, kHang, stops(sig));
  std::string out = early.out + e.out;
  if (stops(sig)) {
    ASSERT_TRUE(e.stopped) << "ended with " << e.code << " instead of stopping";
    // Stopped after the unlock, with the call counted and both bulletins in place.
    EXPECT_TRUE(lock_is_free(tally_)) << "stopped holding the lock";
    EXPECT_TRUE(same_bytes(read_bytes(tally_), after_));
    expect_bulletins(dir_ / "WEEKLY.ANS", dir_ / "WEEKLY.ASC", after_);
    kill(child.pid, SIGCONT);
    e = await(child, kHang);
    EXPECT_EQ(e.code, 0);
    EXPECT_TRUE(same_bytes(out + e.out, kCountingOut));
  } else {
    EXPECT_EQ(e.code, 1000 + sig);
    // Ended before its pause, which shows the progress texts.
    EXPECT_TRUE(same_bytes(out, kBanner));
  }
  EXPECT_TRUE(same_bytes(read_bytes(tally_), after_));
  expect_bulletins(dir_ / "WEEKLY.ANS", dir_ / "WEEKLY.ASC", after_);
  EXPECT_EQ(entries(dir_.path()),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
}

// Every signal whose default action ends or stops the run, but SIGKILL, SIGSTOP, the faults, the
// ignored SIGPIPE and SIGXFSZ, SIGHUP (which only marks the console gone, see the hostile tests)
// and the first real-time signal (the lock wait's own timer).
std::vector<int> held_signals() {
  return {SIGINT,       SIGTERM,   SIGQUIT, SIGABRT, SIGUSR1,   SIGUSR2, SIGALRM,
          SIGPROF,      SIGVTALRM, SIGXCPU, SIGPWR,  SIGSTKFLT, SIGIO,   SIGRTMIN + 1,
          SIGRTMAX - 1, SIGRTMAX,  SIGTSTP, SIGTTIN, SIGTTOU};
}

INSTANTIATE_TEST_SUITE_P(Signals, HeldWhileWaiting, ::testing::ValuesIn(held_signals()),
                         [](const auto& test) { return signal_name(test.param); });

// A stop held while the run waits, when the count then fails inside the locked section: the run
// lets the lock go (closing the tally) before the stop takes effect, and reports the failure
// once it goes on.
TEST_F(HeldWhileWaiting, StopBeforeAFailedCountTakesEffectOnceTheTallyIsClosed) {
  RunOptions options = grouped();
  options.file_size_limit = 10;  // the count's write is cut short: "Disk full"
  Child child = start({"weekly"}, dir_.path(), options);
  ASSERT_TRUE(lock_waiters(tally_));
  kill(child.pid, SIGTSTP);
  release();
  Ending e = await(child, kHang, true);
  ASSERT_TRUE(e.stopped) << "ended with " << e.code << " instead of stopping";
  EXPECT_TRUE(lock_is_free(tally_)) << "stopped holding the lock";
  const std::string out = e.out;
  kill(child.pid, SIGCONT);
  e = await(child, kHang);
  EXPECT_EQ(e.code, 1);
  EXPECT_TRUE(same_bytes(out + e.out, kBanner + fatal_text("Disk full", "0001:0004")));
  EXPECT_EQ(read_bytes(tally_), before_);
}

// A watchdog alarm the board set before starting the run (alarm(), inherited across the exec)
// that goes off while the run waits for the lock is neither lost nor let in early: the run counts,
// puts the bulletins in place, lets the lock go, and the alarm ends it then.
TEST_F(HeldWhileWaiting, BoardsAlarmEndsTheRunAfterTheUnlock) {
  Child child = start({"weekly"}, dir_.path(), grouped([] { alarm(1); }));
  ASSERT_TRUE(lock_waiters(tally_));
  const Ending early = await(child, 1.5, false, Late::keep);
  ASSERT_EQ(early.code, -1) << "the alarm ended the run during the wait";
  EXPECT_EQ(read_bytes(tally_), before_);
  release();

  const Ending e = await(child, kHang);
  EXPECT_EQ(e.code, 1000 + SIGALRM) << "the board's alarm was lost";
  EXPECT_TRUE(same_bytes(read_bytes(tally_), after_));
  expect_bulletins(dir_ / "WEEKLY.ANS", dir_ / "WEEKLY.ASC", after_);
  EXPECT_EQ(entries(dir_.path()),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
}

// The lock wait ends by its own deadline even when the board blocked and ignored every signal it
// could: a row of LockNeverFreed in the hostile tests.

// ---------------------------------------------------------------------------------------------
// Seeded storms. A run shows its banner just before it reads the date and asks for the lock, so
// the instants are drawn from the banner on, over the stretch of the run that matters.

// Reads the run's output into `out` until it holds `want` or ends, or 5 s passed. Returns true
// when `want` came.
bool read_until(Child& child, std::string& out, const std::string& want) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  char buf[4096];
  while (out.find(want) == std::string::npos) {
    struct pollfd p = {child.out, POLLIN, 0};
    if (Clock::now() >= deadline || poll(&p, 1, 100) < 0) return false;
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    const ssize_t got = read(child.out, buf, sizeof buf);
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
  }
  return true;
}

// Returns the median time, over a few runs of `args` in `dir`, from the banner to `until` in the
// output ("" for the end of the run), ending each run with SIGTERM then.
std::chrono::nanoseconds banner_to(const std::vector<std::string>& args, const TempDir& dir,
                                   const std::string& until) {
  std::vector<std::chrono::nanoseconds> took;
  for (int i = 0; i < 7; ++i) {
    Child child = start(args, dir.path(), grouped());
    std::string out;
    read_until(child, out, kBanner);
    const auto shown = Clock::now();
    read_until(child, out, until.empty() ? std::string(1, '\0') : until);
    took.push_back(Clock::now() - shown);
    kill(child.pid, SIGTERM);
    await(child, kHang);
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

// Waits, spinning, until `when`: sleeping would miss by more than the stretch that matters.
void spin_until(Clock::time_point when) {
  while (Clock::now() < when) {
  }
}

// Ctrl-Z (SIGTSTP) at a random instant of a reset, and SIGCONT once it stopped: a reset may stop
// before it asks for the lock or after it let it go, never while it holds it; a run after the
// storm never waits for a lock. A reset holds the lock for a few microseconds only, so that a
// storm hits it a few times in 300 runs: four storms, each with a seed of its own, run side by
// side.
class CtrlZStorm : public ::testing::TestWithParam<int> {};

TEST_P(CtrlZStorm, DuringResetsNeverStopsARunHoldingTheLock) {
  std::mt19937 random(storm_seed());
  TempDir dir;
  const std::string tally = dir / "wktally.dat";
  write_bytes(tally, record("01-15-1994", kSome));
  const auto span = banner_to({"RESET"}, dir, "");
  std::uniform_int_distribution<long long> instant(0, span.count() * 3 / 2);

  constexpr int kRuns = 300;
  int stopped = 0, stopped_holding = 0;
  for (int i = 0; i < kRuns; ++i) {
    Child child = start({"RESET"}, dir.path(), grouped());
    std::string out;
    read_until(child, out, kBanner);
    spin_until(Clock::now() + std::chrono::nanoseconds(instant(random)));
    kill(child.pid, SIGTSTP);
    Ending e = await(child, kHang, true);
    if (e.stopped) {
      ++stopped;
      if (!lock_is_free(tally)) ++stopped_holding;
      kill(child.pid, SIGCONT);
      e = await(child, kHang);
    }
    ASSERT_EQ(e.code, 0) << "run " << i;
  }
  std::cout << stopped << " of " << kRuns << " resets stopped ("
            << std::chrono::duration<double, std::micro>(span).count()
            << " us from banner to end)\n";
  EXPECT_EQ(stopped_holding, 0) << "of " << stopped << " stopped resets";
  EXPECT_GT(stopped, 0) << "no reset was stopped at all: the storm proved nothing";

  // The tally is the reset's, and a counting run goes straight on.
  EXPECT_EQ(counts_of(read_bytes(tally)), (Counts{1, 1, 1, 1, 1, 1, 1}));
  Child after = start({"weekly"}, dir.path(), grouped());
  const Ending e = await(after, 5);
  EXPECT_EQ(e.code, 0) << "a run after the storm did not end within 5 s";
  expect_in_step(dir, "after the storm");
}

INSTANTIATE_TEST_SUITE_P(Storm, CtrlZStorm, ::testing::Range(0, 4),
                         [](const auto& test) { return "storm" + std::to_string(test.param); });

// SIGUSR1 or SIGALRM (both end the run by default) at a random instant of counting runs, two at a
// time so that some land while one waits for the other's lock: after each pair the two bulletins
// are both the ones the tally makes, and no new file is left behind.
TEST(Storm, UsrAndAlarmDuringCountingRunsKeepBulletinsInStepWithTheTally) {
  std::mt19937 random(storm_seed());
  TempDir dir;
  // Until the pause begins, when the run shows its progress texts.
  const auto span = banner_to({"weekly"}, dir, "WRITING");
  expect_in_step(dir, "after the runs that measured");
  std::uniform_int_distribution<long long> instant(0, span.count() * 3 / 2);
  std::uniform_int_distribution<int> coin(0, 1);

  constexpr int kPairs = 150;
  for (int i = 0; i < kPairs && !HasFailure(); ++i) {
    Child runs[2];
    for (Child& child : runs) child = start({"weekly"}, dir.path(), grouped());
    Clock::time_point due[2];
    for (int k = 0; k < 2; ++k) {
      std::string out;
      read_until(runs[k], out, kBanner);
      due[k] = Clock::now() + std::chrono::nanoseconds(instant(random));
    }
    const int first = due[0] <= due[1] ? 0 : 1;
    for (int k : {first, 1 - first}) {
      spin_until(due[k]);
      kill(runs[k].pid, coin(random) ? SIGUSR1 : SIGALRM);
    }
    for (Child& child : runs) {
      const Ending e = await(child, kHang);
      EXPECT_NE(e.code, -1) << "pair " << i << ": a run never ended";
    }
    expect_in_step(dir, "after pair " + std::to_string(i));
  }
}

// ---------------------------------------------------------------------------------------------
// A read lease on the tally, held by another program (a Samba server with kernel oplocks, an NFS
// server's delegation): the run's open makes the holder let go, and the run waits for that within
// its 10 seconds.

// A lease on the tally of a run in a directory of its own, and the run, started as root or as
// nobody. `skipped` says why it cannot be run here, else "".
struct LeasedRun {
  std::string name;
  TempDir dir, bin;
  std::string tally = dir / "wktally.dat";
  std::string before = record("01-15-1994", before_today(kSome));
  std::unique_ptr<LeaseHolder> holder;
  Child child;
  std::string skipped;

  LeasedRun(const std::string& case_name, bool as_nobody, std::chrono::milliseconds release_after)
      : name(case_name) {
    RunOptions options = grouped();
    if (geteuid() != 0) skipped = "needs root to hold a lease on the tally";
    if (skipped.empty() && as_nobody) skipped = wktally_test::as_nobody(bin, options);
    if (!skipped.empty()) return;
    chmod(dir.path().c_str(), 0777);
    write_bytes(tally, before, 0666);
    holder = std::make_unique<LeaseHolder>(tally, release_after);
    const std::string held = holder->next();
    if (held != "L") {
      skipped = held;
      return;
    }
    child = start({"weekly"}, dir.path(), options);
  }
};

struct LeaseCase {
  const char* name;
  bool as_nobody;
};
void PrintTo(const LeaseCase& c, std::ostream* os) {
  *os << c.name;
}

// A holder that lets go 50 ms after it was asked: the run counts its call.
class LeaseOnTheTally : public ::testing::TestWithParam<LeaseCase> {};

TEST_P(LeaseOnTheTally, IsWaitedOutWithinTheLocksTenSeconds) {
  LeasedRun run(GetParam().name, GetParam().as_nobody, std::chrono::milliseconds(50));
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  const Ending e = await(run.child, 14);
  EXPECT_EQ(run.holder->next(), "B") << "the holder was never asked to let go";

  EXPECT_EQ(e.code, 0);
  EXPECT_TRUE(same_bytes(e.out, kCountingOut));
  const std::string after = record("01-15-1994", kSome);
  EXPECT_TRUE(same_bytes(read_bytes(run.tally), after));
  expect_bulletins(run.dir / "WEEKLY.ANS", run.dir / "WEEKLY.ASC", after);
}

INSTANTIATE_TEST_SUITE_P(Leases, LeaseOnTheTally,
                         ::testing::Values(LeaseCase{"released_root", false},
                                           LeaseCase{"released_nobody", true}),
                         case_name);

// A holder that never lets go: the run gives up after its 10 s with "Permission denied", nothing
// counted. Root's run and nobody's wait at once, so that the suite waits the 10 s once.
TEST(LeaseNeverReleased, RunGivesUpAfterTheLocksTenSeconds) {
  const LeaseCase cases[] = {{"kept_root", false}, {"kept_nobody", true}};
  std::vector<std::unique_ptr<LeasedRun>> runs;
  std::vector<Child> children;
  std::vector<Clock::time_point> starts;
  for (const LeaseCase& c : cases) {
    starts.push_back(Clock::now());
    runs.push_back(std::make_unique<LeasedRun>(c.name, c.as_nobody, std::chrono::milliseconds(-1)));
    if (!runs.back()->skipped.empty()) {
      std::cout << c.name << ": not run, " << runs.back()->skipped << "\n";
      runs.pop_back();
      starts.pop_back();
      continue;
    }
    children.push_back(runs.back()->child);
  }
  if (runs.empty()) GTEST_SKIP() << "no lease could be held here";
  const std::vector<TimedResult> ends = finish_side_by_side(children, starts);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const LeasedRun& run = *runs[i];
    SCOPED_TRACE(run.name);
    const Result& r = ends[i].result;
    EXPECT_EQ(run.holder->next(), "B") << "the holder was never asked to let go";
    EXPECT_NE(r.code, -1) << "still waiting after 60 s";
    EXPECT_GE(ends[i].seconds, 10.0);
    EXPECT_TRUE(same_bytes(r.out, kBanner + fatal_text("Permission denied", "0001:0001")));
    EXPECT_EQ(read_bytes(run.tally), run.before);
    EXPECT_EQ(entries(run.dir.path()), std::set<std::string>{"wktally.dat"});
  }
}

// ---------------------------------------------------------------------------------------------
// A jail without /dev/null (the program is linked statically, so a directory holding only the
// program and a working directory will do): a closed standard descriptor is filled all the same,
// and the run counts.

struct JailCase {
  const char* name;
  bool as_nobody;
  bool all_closed;  // standard input, output and error closed; else standard input only
};
void PrintTo(const JailCase& c, std::ostream* os) {
  *os << c.name;
}

class JailWithoutDevNull : public ::testing::TestWithParam<JailCase> {};

TEST_P(JailWithoutDevNull, ClosedStandardDescriptorsAreFilledAndTheCallCounted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to chroot";
  if (!WKTALLY_STATIC_BINARY) GTEST_SKIP() << "the program is not linked statically";
  const std::optional<Ids> nobody = ids_of("nobody");
  if (GetParam().as_nobody && !nobody) GTEST_SKIP() << "no user nobody";
  const uid_t uid = nobody ? nobody->uid : 0;
  const gid_t gid = nobody ? nobody->gid : 0;
  TempDir jail;
  fs::copy_file(WKTALLY_BINARY, jail / "wktally");
  chmod((jail / "wktally").c_str(), 0755);
  fs::create_directory(jail / "work");
  chmod((jail / "work").c_str(), 0777);

  const JailCase c = GetParam();
  RunOptions options = grouped([&] {
    if (chroot(jail.path().c_str()) != 0 || chdir("/work") != 0) _exit(125);
    if (c.as_nobody && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
      _exit(125);
    close(0);
    if (c.all_closed) {
      close(1);
      close(2);
    }
  });
  options.binary = "/wktally";  // as the jail sees it
  Child child = start({"weekly"}, jail.path(), options);
  const Ending e = await(child, kHang);

  EXPECT_EQ(e.code, 0);
  if (!c.all_closed) {
    EXPECT_TRUE(same_bytes(e.out, kCountingOut));
  }
  // The jail has no time zone: the weekday counted may be another than the one outside.
  const std::string rec = read_bytes(jail / "work/wktally.dat");
  ASSERT_EQ(rec.size(), 38u);
  EXPECT_EQ(calls_in(rec), 1);
  expect_bulletins(jail / "work/WEEKLY.ANS", jail / "work/WEEKLY.ASC", rec);
  EXPECT_EQ(entries(jail / "work"),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
}

INSTANTIATE_TEST_SUITE_P(Jails, JailWithoutDevNull,
                         ::testing::Values(JailCase{"stdin_closed_root", false, false},
                                           JailCase{"stdin_closed_nobody", true, false},
                                           JailCase{"all_closed_root", false, true},
                                           JailCase{"all_closed_nobody", true, true}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// Standard output a pipe that nobody reads: the run counts, puts both bulletins in place and ends
// soon after its one-second pause; what console text it gives up on is dropped whole.

struct PipeCase {
  const char* name;
  size_t pipe_size;  // F_SETPIPE_SZ, 0 to keep the system's
  size_t room;       // bytes left free in the pipe's last page, none free after it
};
void PrintTo(const PipeCase& c, std::ostream* os) {
  *os << c.name;
}

class NobodyReadsTheOutput : public ::testing::TestWithParam<PipeCase> {};

TEST_P(NobodyReadsTheOutput, RunStillCountsAndEnds) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  if (GetParam().pipe_size != 0) {
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(GetParam().pipe_size)), 0);
  }
  // Filled without waiting, then the descriptor is handed over blocking, as a board's would be.
  const int flags = fcntl(fds[1], F_GETFL);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
  const size_t room = static_cast<size_t>(fcntl(fds[1], F_GETPIPE_SZ));
  const std::string filler(room - GetParam().room, 'x');
  size_t filled = 0;
  for (;;) {
    const ssize_t put = write(fds[1], filler.data(), std::min<size_t>(filler.size() - filled, 512));
    if (put <= 0) break;
    filled += static_cast<size_t>(put);
  }
  ASSERT_EQ(fcntl(fds[1], F_SETFL, flags), 0);

  TempDir dir;
  const int out = fds[1];
  Child child = start({"weekly"}, dir.path(), grouped([out] { dup2(out, 1); }));
  close(fds[1]);
  const Ending e = await(child, 10);

  EXPECT_EQ(e.code, 0) << (e.code == -1 ? "the run was still writing after 10 s" : "");
  EXPECT_LT(e.seconds, 1.0 + 0.2 + kLateBy);  // the pause, the console's 0.2 s for its writes
  const std::string rec = read_bytes(dir / "wktally.dat");
  EXPECT_EQ(calls_in(rec), 1);
  expect_bulletins(dir / "WEEKLY.ANS", dir / "WEEKLY.ASC", rec);
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
  // Behind the filler, the console text as it was flushed, or none: never a piece of it.
  std::string got;
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  ASSERT_GE(got.size(), filled);
  const std::string shown = got.substr(filled);
  const std::set<std::string> whole = {"", kBanner, kBanner + kProgress, kCountingOut};
  EXPECT_TRUE(whole.count(shown)) << escaped(shown);
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, NobodyReadsTheOutput,
    ::testing::Values(PipeCase{"full", 0, 0}, PipeCase{"full_one_page", 4096, 0},
                      // a run shows the banner, then finds the pipe full
                      PipeCase{"room_for_the_banner_only", 4096, kBanner.size()},
                      // room, but less than any text the run writes: a
                      // write of it would wait for a reader for ever
                      PipeCase{"some_room_less_than_the_banner", 8192, 100}),
    case_name);

// ---------------------------------------------------------------------------------------------
// Nothing goes to the console (standard output or error) while the run holds the tally's lock,
// whether it counts, resets, or fails inside the locked section: a console that takes its output
// slowly never keeps other nodes waiting. Traced with strace.

struct TraceCase {
  const char* name;
  std::vector<std::string> args;
  bool tally_fails;  // the count's write fails (strace makes it), with the lock held
  int locks;         // locks the run takes: the count's, and the bulletins' with the second read
};
void PrintTo(const TraceCase& c, std::ostream* os) {
  *os << c.name;
}

class ConsoleWhileLocked : public ::testing::TestWithParam<TraceCase> {};

TEST_P(ConsoleWhileLocked, NothingIsWritten) {
  const std::string strace = usable_strace();
  if (strace.empty()) GTEST_SKIP() << "strace missing or may not trace here";
  TempDir dir, logs;
  write_bytes(dir / "wktally.dat", record("01-15-1994", kSome));
  const std::string trace = logs / "trace";
  std::vector<std::string> args = {
      "-f",          "-y", "-o", trace, "-e", "trace=fcntl,close,write,writev,pwrite64,poll,ppoll",
      WKTALLY_BINARY};
  // The run's first pwrite is the count's.
  if (GetParam().tally_fails)
    args.insert(args.begin(), {"-e", "inject=pwrite64:error=ENOSPC:when=1"});
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  RunOptions options = grouped();
  options.binary = strace;
  Child child = start(args, dir.path(), options);
  const Ending e = await(child, kHang);
  ASSERT_NE(e.code, -1);
  if (GetParam().tally_fails) {
    EXPECT_NE(e.out.find("Disk full"), std::string::npos) << escaped(e.out);
  }

  // From a lock granted on the tally to its unlock or its close, each range (l_start) apart.
  std::ifstream in(trace);
  std::set<std::string> held;
  int locks = 0;
  std::vector<std::string> offenders;
  for (std::string line; std::getline(in, line);) {
    const bool tally = line.find("wktally.dat>") != std::string::npos;
    const size_t at = line.find("l_start=");
    const std::string range =
        at == std::string::npos ? "" : line.substr(at, line.find(',', at) - at);
    if (tally && line.find("fcntl(") != std::string::npos &&
        (line.find("F_WRLCK") != std::string::npos || line.find("F_RDLCK") != std::string::npos) &&
        line.rfind(") = 0") == line.size() - 5) {
      held.insert(range);
      ++locks;
    } else if (tally && line.find("F_UNLCK") != std::string::npos) {
      held.erase(range);
    } else if (tally && line.find("close(") != std::string::npos) {
      held.clear();
    } else if (!held.empty() &&
               (line.find("(1<") != std::string::npos || line.find("(2<") != std::string::npos ||
                line.find("{fd=1") != std::string::npos ||
                line.find("{fd=2") != std::string::npos)) {
      offenders.push_back(line);
    }
  }
  EXPECT_EQ(locks, GetParam().locks) << "the trace shows other locks: " << read_bytes(trace);
  EXPECT_TRUE(offenders.empty()) << offenders.front();
}

INSTANTIATE_TEST_SUITE_P(Runs, ConsoleWhileLocked,
                         ::testing::Values(TraceCase{"counting", {"weekly"}, false, 3},
                                           TraceCase{"reset", {"RESET"}, false, 1},
                                           TraceCase{
                                               "bulletin_fails", {"no/such/dir/weekly"}, false, 1},
                                           TraceCase{"tally_fails", {"weekly"}, true, 1}),
                         case_name);

}  // namespace
