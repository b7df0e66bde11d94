// Runs the built wktally binary to show the count first, under a lock of its own: on a local file
// system the count's lock holds nothing but the count and no lock file is made (strace); a
// bulletin write held under the bulletins' lock holds up no other node's count, and the others end
// by their deadline; and a short descriptor limit never costs the call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"

namespace {

using namespace wktally_test;

// ---------------------------------------------------------------------------------------------
// A local file system: the whole run traced. No lock file is made or looked for, and from the
// count's lock (F_OFD_SETLK on the record, from byte 0) to its unlock the run makes only the
// count's own calls: the check that the name still holds the file, the read and the write.

struct LocalCase {
  const char* name;
  bool as_nobody;
  const char* arg;
};
void PrintTo(const LocalCase& c, std::ostream* os) {
  *os << c.name;
}

class LocalFileSystem : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalFileSystem, CountsUnderItsLockAloneAndMakesNoLockFile) {
  const LocalCase& c = GetParam();
  const std::string strace = usable_strace();
  if (strace.empty()) GTEST_SKIP() << "strace missing or may not trace here";
  TempDir dir, logs, bin;
  std::string program = WKTALLY_BINARY;
  std::vector<std::string> args = {"-f", "-o", logs / "trace"};
  if (c.as_nobody) {
    RunOptions as;
    const std::string why = as_nobody(bin, as);
    if (!why.empty()) GTEST_SKIP() << why;
    program = as.binary;
    args.insert(args.end(), {"-u", "nobody"});
    chmod(dir.path().c_str(), 0777);
  }
  write_bytes(dir / "wktally.dat", record("01-15-1994", kSome), 0666);
  args.insert(args.end(), {program, c.arg});
  RunOptions options;
  options.binary = strace;
  const Result r = run(args, dir.path(), options);
  ASSERT_EQ(r.code, 0) << escaped(r.out);

  std::ifstream in(logs / "trace");
  bool locked = false;
  int sections = 0;
  std::vector<std::string> inside, lock_files;
  for (std::string line; std::getline(in, line);) {
    if (line.find(".lock") != std::string::npos) lock_files.push_back(line);
    const bool count_range = line.find("l_start=0,") != std::string::npos;
    if (count_range && line.find("F_WRLCK") != std::string::npos &&
        line.find(") = 0") != std::string::npos) {
      locked = true;
      ++sections;
      continue;
    }
    if (count_range && line.find("F_UNLCK") != std::string::npos) {
      locked = false;
      continue;
    }
    if (!locked) continue;
    const size_t call = line.find_first_not_of("0123456789 ");
    const std::string name = line.substr(call, line.find('(', call) - call);
    if (name != "pread64" && name != "pwrite64" && name != "newfstatat") inside.push_back(line);
  }
  EXPECT_EQ(sections, 1) << "no count's lock, or more than one, in the trace";
  EXPECT_TRUE(inside.empty()) << "under the count's lock: " << inside.front();
  EXPECT_TRUE(lock_files.empty()) << "a lock file on a local file system: " << lock_files.front();
  EXPECT_EQ(entries(dir.path()).count("wktally.dat.lock"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Runs, LocalFileSystem,
                         ::testing::Values(LocalCase{"counting_root", false, "weekly"},
                                           LocalCase{"counting_nobody", true, "weekly"},
                                           LocalCase{"reset_root", false, "RESET"}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// A run whose first bulletin rename is held (strace delay_enter) under the bulletins' lock: 8
// other nodes' calls are counted at once. Held for less than their 10 s, they end once it goes on,
// with both bulletins charting every call; held for longer, each gives up the bulletins after its
// 10 s, says so, and its call stays counted.

struct HeldCase {
  const char* name;
  long held_seconds;
  bool others_give_up;
};
void PrintTo(const HeldCase& c, std::ostream* os) {
  *os << c.name;
}

class HeldBulletinWrite : public ::testing::TestWithParam<HeldCase> {};

// Returns true when a run holds the bulletins' lock on the tally `path`: the byte after the
// 38-byte record.
bool bulletins_locked(const std::string& path) {
  return locked_by_another(path, 38, 1);
}

TEST_P(HeldBulletinWrite, HoldsUpNoOtherCount) {
  const HeldCase& c = GetParam();
  const std::string strace = usable_strace();
  if (strace.empty()) GTEST_SKIP() << "strace missing or may not trace here";
  TempDir dir;
  const std::string tally = dir / "wktally.dat";
  write_bytes(tally, record("01-15-1994", kSome));
  ASSERT_EQ(run({"weekly"}, dir.path()).code, 0);  // the bulletins exist: renamed over
  const int64_t before = calls_in(read_bytes(tally));

  RunOptions tracer;
  tracer.binary = strace;
  const std::string delay = std::to_string(c.held_seconds * 1000 * 1000);
  Child held =
      start({"-f", "-o", "/dev/null", "-e", "inject=renameat2:delay_enter=" + delay + ":when=1",
             WKTALLY_BINARY, "weekly"},
            dir.path(), tracer);
  for (int i = 0; i < 1000 && !bulletins_locked(tally); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(bulletins_locked(tally)) << "the held run never took the bulletins' lock";

  constexpr int kNodes = 8;
  std::vector<Child> nodes;
  std::vector<std::chrono::steady_clock::time_point> starts;
  for (int i = 0; i < kNodes; ++i) {
    RunOptions options;
    options.keep_errors = true;
    starts.push_back(std::chrono::steady_clock::now());
    nodes.push_back(start({"weekly"}, dir.path(), options));
  }
  int64_t counted = 0;
  const auto begun = std::chrono::steady_clock::now();
  while (seconds_since(begun) < 1.0 && counted < before + 1 + kNodes) {
    counted = calls_in(read_bytes(tally));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(counted, before + 1 + kNodes) << "calls not counted at once beside the held write";
  EXPECT_TRUE(bulletins_locked(tally));

  const std::vector<TimedResult> ends = finish_side_by_side(nodes, starts);
  const std::string whole = fs::canonical(dir.path()) / "wktally.dat";
  for (int i = 0; i < kNodes; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    const TimedResult& end = ends[size_t(i)];
    if (c.others_give_up) {
      expect_fatal(end.result, "Permission denied", "0003:0001");
      EXPECT_EQ(end.result.errors,
                "wktally: " + whole +
                    ": bulletins locked by another run for 10 seconds: left to that run, the call "
                    "counted (0003:0001)\n");
      expect_lock_wait(end.seconds);
    } else {
      EXPECT_EQ(end.result.code, 0);
      EXPECT_TRUE(same_bytes(end.result.out, kCountingOut));
      EXPECT_LT(end.seconds, double(c.held_seconds) + kLateBy);
    }
  }
  EXPECT_EQ(finish(held, 30).code, 0);
  EXPECT_EQ(calls_in(read_bytes(tally)), before + 1 + kNodes);
  if (!c.others_give_up) {
    // The last run to write them read the record after every count.
    expect_bulletins(dir / "WEEKLY.ANS", dir / "WEEKLY.ASC", read_bytes(tally));
  }
  EXPECT_FALSE(has_temp_file(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldBulletinWrite,
                         ::testing::Values(HeldCase{"held_3_s", 3, false},
                                           HeldCase{"held_12_s", 12, true}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// A descriptor limit (ulimit -n) of 5 to 12: the call is always counted, with the bulletins
// missing and then existing; a shortage met after the count is reported at the bulletins' address.

class DescriptorLimit : public ::testing::TestWithParam<int> {};

TEST_P(DescriptorLimit, NeverCostsTheCall) {
  const rlim_t limit = static_cast<rlim_t>(GetParam());
  TempDir dir;
  const std::string tally = dir / "wktally.dat";
  write_bytes(tally, record("01-15-1994", kSome));
  RunOptions options;
  options.before_exec = [limit] {
    // Only the standard three open, whatever the test itself was started with (ctest may hand on
    // a descriptor of its own).
    close_range(3, ~0U, 0);
    const struct rlimit files = {limit, limit};
    setrlimit(RLIMIT_NOFILE, &files);
  };
  for (const char* bulletins : {"missing", "existing"}) {
    SCOPED_TRACE(bulletins);
    const int64_t before = calls_in(read_bytes(tally));
    const Result r = run({"weekly"}, dir.path(), options);
    EXPECT_EQ(calls_in(read_bytes(tally)), before + 1) << "the call was lost";
    if (r.code == 0) {
      EXPECT_TRUE(same_bytes(r.out, kCountingOut));
      expect_bulletins(dir / "WEEKLY.ANS", dir / "WEEKLY.ASC", read_bytes(tally));
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.out.find("Too many files in module WKTALLY1 at address 0003:"), std::string::npos)
          << escaped(r.out);
    }
    if (std::string(bulletins) == "missing") {
      // The next round finds them there.
      ASSERT_EQ(run({"weekly"}, dir.path()).code, 0);
    }
  }
  EXPECT_FALSE(has_temp_file(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorLimit, ::testing::Range(5, 13),
                         [](const auto& test) { return "limit_" + std::to_string(test.param); });

}  // namespace
