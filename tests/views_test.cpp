// Runs the built wktally binary on boards whose file systems do not carry locks between their
// users, or stall: two FUSE views (bindfs) of one board directory, whose locks are each view's own
// as on two machines that mount one share without locks; a lock file left by a killed run or
// another machine, and one another machine's hung run still holds; a lock file another user
// planted in a shared directory; and bulletins on a view whose daemon is stopped, as a file server
// that hangs. No call is lost that could be counted, and no lock file of a run's is left.
// Skipped, saying why, where FUSE cannot be had.
#include "support/views.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"

namespace {

using namespace wktally_test;

// A board directory `real` and two views of it, `a` and `b`, as two machines see one share.
struct TwoViews {
  TempDir root;
  std::string real = root / "real", a = root / "a", b = root / "b";
  std::string why;  // why the views cannot be had here, or ""
  std::unique_ptr<BindView> view_a, view_b;

  explicit TwoViews(mode_t mode = 0777) {
    why = fuse_unavailable();
    if (!why.empty()) return;
    for (const std::string& dir : {real, a, b}) fs::create_directory(dir);
    chmod(real.c_str(), mode);
    view_a = std::make_unique<BindView>(real, a);
    view_b = std::make_unique<BindView>(real, b);
    if (!view_a->mounted() || !view_b->mounted()) why = "bindfs could not mount a view here";
  }
  std::string tally() const { return real + "/wktally.dat"; }
};

// Runs as nobody, through a copy of the program anyone may run, or as root.
RunOptions runner(bool nobody, const TempDir& bin, std::string& why) {
  RunOptions options;
  if (nobody) why = as_nobody(bin, options);
  return options;
}

// ---------------------------------------------------------------------------------------------
// Nodes through both views at once: every call counted, both bulletins show the tally, and no lock
// file or other file is left.

struct CrowdCase {
  const char* name;
  bool as_nobody;
  int nodes;  // half through each view
};
void PrintTo(const CrowdCase& c, std::ostream* os) {
  *os << c.name;
}

class NodesThroughTwoViews : public ::testing::TestWithParam<CrowdCase> {};

TEST_P(NodesThroughTwoViews, CountEveryCall) {
  const CrowdCase& c = GetParam();
  const TwoViews views;
  if (!views.why.empty()) GTEST_SKIP() << views.why;
  const TempDir bin;
  std::string why;
  const RunOptions options = runner(c.as_nobody, bin, why);
  if (!why.empty()) GTEST_SKIP() << why;

  std::vector<Child> nodes;
  for (int i = 0; i < c.nodes; ++i)
    nodes.push_back(start({"weekly"}, i % 2 == 0 ? views.a : views.b, options));
  for (int i = 0; i < c.nodes; ++i) {
    const Result r = finish(nodes[size_t(i)]);
    EXPECT_EQ(r.code, 0) << "node " << i << ": " << escaped(r.out);
  }

  const std::string rec = read_bytes(views.tally());
  EXPECT_EQ(calls_in(rec), c.nodes) << "calls lost";
  expect_bulletins(views.real + "/WEEKLY.ANS", views.real + "/WEEKLY.ASC", rec);
  EXPECT_EQ(entries(views.real),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
}

INSTANTIATE_TEST_SUITE_P(Crowds, NodesThroughTwoViews,
                         ::testing::Values(CrowdCase{"root_64", false, 64},
                                           CrowdCase{"nobody_16", true, 16}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// A lock file left behind: by a run killed through view a while it held the count's lock file (on
// this machine, so broken at once), or by a run on another machine that has been gone for 9 s
// (broken once 10 s old). The next run, through view b, counts within its deadline and leaves no
// lock file.

enum class Leftover { kKilledHere, kAnotherMachine };

struct LeftoverCase {
  const char* name;
  Leftover leftover;
  double within;  // seconds the next run may take
};
void PrintTo(const LeftoverCase& c, std::ostream* os) {
  *os << c.name;
}

class LockFileLeftBehind : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(LockFileLeftBehind, IsBrokenAndTheNextCallCounted) {
  const LeftoverCase& c = GetParam();
  const TwoViews views;
  if (!views.why.empty()) GTEST_SKIP() << views.why;
  write_bytes(views.tally(), record("01-15-1994", kSome));
  const std::string lock = views.real + "/wktally.dat.lock";
  if (c.leftover == Leftover::kKilledHere) {
    const std::string strace = usable_strace();
    if (strace.empty()) GTEST_SKIP() << "strace missing or may not trace here";
    // Held at its second pwrite, the count's (the first writes its lock file's text), then killed.
    RunOptions options;
    options.binary = strace;
    Child held = start({"-o", "/dev/null", "-e", "inject=pwrite64:delay_enter=30000000:when=2",
                        WKTALLY_BINARY, "weekly"},
                       views.a, options);
    for (int i = 0; i < 500 && !fs::exists(lock); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(lock)) << "the run never took the count's lock file";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const pid_t run : children_of(held.pid)) kill(run, SIGKILL);
    kill(held.pid, SIGKILL);  // strace too, which would sleep out its delay first
    finish(held, 10);
    ASSERT_TRUE(fs::exists(lock)) << "the killed run left no lock file to break";
  } else {
    write_bytes(lock, "far-away 11111111-2222-3333-4444-555555555555 4242\n");
    const timespec gone_since[2] = {{time(nullptr) - 9, 0}, {time(nullptr) - 9, 0}};
    utimensat(AT_FDCWD, lock.c_str(), gone_since, 0);
  }

  const auto begun = std::chrono::steady_clock::now();
  const Result r = run({"weekly"}, views.b);
  const double seconds = seconds_since(begun);

  EXPECT_EQ(r.code, 0) << escaped(r.out);
  EXPECT_LT(seconds, c.within);
  const std::string rec = read_bytes(views.tally());
  EXPECT_EQ(calls_in(rec), calls_in(record("01-15-1994", kSome)) + 1);
  expect_bulletins(views.real + "/WEEKLY.ANS", views.real + "/WEEKLY.ASC", rec);
  EXPECT_EQ(entries(views.real),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
}

INSTANTIATE_TEST_SUITE_P(Leftovers, LockFileLeftBehind,
                         ::testing::Values(LeftoverCase{"killed_run_here", Leftover::kKilledHere,
                                                        1.0 + kLateBy},
                                           LeftoverCase{"another_machines_gone_9_s",
                                                        Leftover::kAnotherMachine, 10.0 + kLateBy}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// A lock file a run on another machine holds, not yet stale (it took it just now by the server's
// clock, and hangs): the run gives up at its 10 s deadline with "Permission denied" at 0001:0002,
// the line naming the lock file, counts nothing and leaves the lock file to its holder.

TEST(LockFileHeld, ByAnotherMachineStopsTheRunAtItsDeadline) {
  const TwoViews views;
  if (!views.why.empty()) GTEST_SKIP() << views.why;
  const std::string before = record("01-15-1994", kSome);
  write_bytes(views.tally(), before);
  const std::string lock = views.real + "/wktally.dat.lock";
  const std::string holder = "far-away 11111111-2222-3333-4444-555555555555 4242\n";
  write_bytes(lock, holder);
  // Taken a minute from now by the server's clock: younger than the deadline for the whole run.
  const timespec taken[2] = {{time(nullptr) + 60, 0}, {time(nullptr) + 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), taken, 0), 0);

  RunOptions options;
  options.keep_errors = true;
  const auto begun = std::chrono::steady_clock::now();
  const Result r = run({"weekly"}, views.b, options);
  const double seconds = seconds_since(begun);

  EXPECT_EQ(r.code, 1);
  EXPECT_GE(seconds, 10.0);
  EXPECT_LT(seconds, 10.0 + kLateBy);
  EXPECT_TRUE(same_bytes(r.out, kBanner + fatal_text("Permission denied", "0001:0002")));
  EXPECT_NE(r.errors.find("/wktally.dat: locked by a run on another machine for 10 seconds "
                          "(wktally.dat.lock) (0001:0002)"),
            std::string::npos)
      << r.errors;
  EXPECT_TRUE(same_bytes(read_bytes(views.tally()), before));
  EXPECT_EQ(read_bytes(lock), holder);
  EXPECT_EQ(entries(views.real), (std::set<std::string>{"wktally.dat", "wktally.dat.lock"}));
}

// ---------------------------------------------------------------------------------------------
// In a shared directory (mode 1777), another user (daemon) plants the count's or the bulletins'
// lock file, new: it is not obeyed, the call of nobody's run is counted at once, the bulletins are
// written, and the planted file stays.

struct PlantedCase {
  const char* name;
  const char* lock;
};
void PrintTo(const PlantedCase& c, std::ostream* os) {
  *os << c.name;
}

class PlantedLockFile : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedLockFile, CostsNoCall) {
  const TwoViews views(01777);
  if (!views.why.empty()) GTEST_SKIP() << views.why;
  const std::optional<Ids> daemon = ids_of("daemon");
  if (!daemon) GTEST_SKIP() << "no user daemon";
  const TempDir bin;
  std::string why;
  const RunOptions options = runner(true, bin, why);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string planted = views.real + "/" + GetParam().lock;
  const std::string text = "far-away 11111111-2222-3333-4444-555555555555 4242\n";
  write_bytes(planted, text);
  ASSERT_EQ(chown(planted.c_str(), daemon->uid, daemon->gid), 0);

  const auto begun = std::chrono::steady_clock::now();
  const Result r = run({"weekly"}, views.a, options);
  const double seconds = seconds_since(begun);

  EXPECT_EQ(r.code, 0) << escaped(r.out);
  EXPECT_LT(seconds, 1.0 + kLateBy) << "the planted lock file was waited for";
  const std::string rec = read_bytes(views.tally());
  EXPECT_EQ(calls_in(rec), 1);
  expect_bulletins(views.real + "/WEEKLY.ANS", views.real + "/WEEKLY.ASC", rec);
  EXPECT_EQ(read_bytes(planted), text);
  EXPECT_EQ(entries(views.real),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC", GetParam().lock}));
}

INSTANTIATE_TEST_SUITE_P(Planted, PlantedLockFile,
                         ::testing::Values(PlantedCase{"counts", "wktally.dat.lock"},
                                           PlantedCase{"bulletins", "wktally.dat.bulletins.lock"}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// The bulletins on a view whose daemon is stopped (a file server that hangs), the tally on a local
// file system: every call is counted within a second; once the daemon goes on, every run ends and
// the next run's bulletins show the tally.

TEST(BulletinsViewStopped, EveryCallCountedAndEveryRunEndsOnceItAnswers) {
  const std::string why = fuse_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir work, root;
  const std::string text = root / "text", view = root / "view";
  fs::create_directory(text);
  fs::create_directory(view);
  const BindView bulletins(text, view);
  if (!bulletins.mounted()) GTEST_SKIP() << "bindfs could not mount a view here";
  const std::string stem = view + "/weekly";
  ASSERT_EQ(run({stem}, work.path()).code, 0);

  bulletins.stop();
  constexpr int kNodes = 8;
  std::vector<Child> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(start({stem}, work.path()));
  int64_t counted = 0;
  const auto begun = std::chrono::steady_clock::now();
  while (seconds_since(begun) < 1.0 && counted < kNodes + 1) {
    counted = calls_in(read_bytes(work / "wktally.dat") + std::string(38, '\0'));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(counted, kNodes + 1) << "calls not counted within a second while the bulletins hang";
  bulletins.go_on();

  for (int i = 0; i < kNodes; ++i) {
    const Result r = finish(nodes[size_t(i)], 30);
    EXPECT_NE(r.code, -1) << "node " << i << " never ended";
  }
  ASSERT_EQ(run({stem}, work.path()).code, 0);
  const std::string rec = read_bytes(work / "wktally.dat");
  EXPECT_EQ(calls_in(rec), kNodes + 2);
  expect_bulletins(text + "/WEEKLY.ANS", text + "/WEEKLY.ASC", rec);
  EXPECT_EQ(entries(work.path()), std::set<std::string>{"wktally.dat"});
}

}  // namespace
