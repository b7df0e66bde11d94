// Runs the built wktally binary into faults a board meets: a full or read-only disk, another
// node holding the tally lock, a signal or a vanishing directory while a run waits for it.
// Each run must keep what is already stored, report the fault and leave no temporary file.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "support/program.h"

namespace {

using namespace wktally_test;

// ---------------------------------------------------------------------------------------------
// A small tmpfs of its own, mounted in a fresh directory. tmpfs hands out 4 KiB pages.

constexpr long kPage = 4096;

class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    fs::create_directory(disk_);
    if (mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
  }

  // Fills the disk to the last page, then gives `pages` pages back.
  void fill_leaving(int pages) {
    const std::string filler = disk_ + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string page(kPage, '\0');
    off_t size = 0;
    while (write(fd, page.data(), page.size()) == kPage) size += kPage;
    ASSERT_EQ(ftruncate(fd, size - pages * kPage), 0);
    close(fd);
    struct statvfs st {};
    ASSERT_EQ(statvfs(disk_.c_str(), &st), 0);
    ASSERT_EQ(st.f_bavail * st.f_frsize, static_cast<unsigned long>(pages * kPage));
  }

  void remount_read_only() {
    ASSERT_EQ(mount(nullptr, disk_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  }

  TempDir dir_;
  const std::string disk_ = dir_ / "disk";
  bool mounted_ = false;
};

// The bulletins live on the small disk, the tally file beside it. The ANSI bulletin for these
// counts is under a page and is written before the plain one, so a single free page lets the
// first through and stops the second.
struct FullCase {
  const char* name;
  int free_pages;
  std::string shown;  // progress shown before the report
};
void PrintTo(const FullCase& c, std::ostream* os) {
  *os << c.name;
}

class FullDiskForBulletins : public SmallDisk, public ::testing::WithParamInterface<FullCase> {};

TEST_P(FullDiskForBulletins, CallIsCountedAndOldBulletinsStay) {
  const FullCase& c = GetParam();
  write_bytes(disk_ + "/WEEKLY.ANS", "old ansi\r\n");
  write_bytes(disk_ + "/WEEKLY.ASC", "old ascii\r\n");
  fill_leaving(c.free_pages);
  // The run fails before it changes anything on the disk, so a second attempt needs only the
  // tally file again.
  std::map<std::string, std::string> want;
  const auto [r, day] = on_one_day([&](const Today& date) {
    write_bytes(dir_ / "wktally.dat",
                record("01-15-1994", before_today(only_today(1, date), date)));
    want = listing(dir_.path());
    return run({"disk/weekly"}, dir_.path());
  });
  want["wktally.dat"] = record("01-15-1994", only_today(1, day));

  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(same_bytes(r.out, kBanner + c.shown + fatal_text("Disk full", "0003:0004")));
  expect_tree(dir_.path(), want);
}

INSTANTIATE_TEST_SUITE_P(Pages, FullDiskForBulletins,
                         ::testing::Values(FullCase{"none_free_ansi_fails", 0,
                                                    "WRITING ANSI BULLETIN         "},
                                           FullCase{"one_free_plain_fails", 1, kProgress}),
                         case_name);

// The tally file itself on the small disk, the run working there.
struct TallyDiskCase {
  const char* name;
  std::string before;  // the tally file's bytes
  bool read_only;      // remounted read-only; otherwise filled to the last page
  const char* arg;
  const char* message;
};
void PrintTo(const TallyDiskCase& c, std::ostream* os) {
  *os << c.name;
}

class TallyOnSmallDisk : public SmallDisk, public ::testing::WithParamInterface<TallyDiskCase> {};

TEST_P(TallyOnSmallDisk, WriteIsRefusedAndTheFileStays) {
  const TallyDiskCase& c = GetParam();
  write_bytes(disk_ + "/wktally.dat", c.before);
  if (c.read_only) {
    remount_read_only();
  } else {
    fill_leaving(0);
  }
  const std::map<std::string, std::string> want = listing(disk_);

  const Result r = run({c.arg}, disk_);

  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(same_bytes(r.out, kBanner + fatal_text(c.message, "0001:0004")));
  expect_tree(disk_, want);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, TallyOnSmallDisk,
    ::testing::Values(TallyDiskCase{"read_only_count", record("01-15-1994", kSome), true, "weekly",
                                    "Permission denied"},
                      TallyDiskCase{"read_only_reset", record("01-15-1994", kSome), true, "RESET",
                                    "Permission denied"},
                      // An empty file has no page yet, and the record needs one.
                      TallyDiskCase{"full_empty_tally", "", false, "weekly", "Disk full"},
                      // A reset that cannot fill a tally it did not make leaves it as it was.
                      TallyDiskCase{"full_empty_tally_reset", "", false, "RESET", "Disk full"}),
    case_name);

// A first reset on a full disk: the tally it makes cannot be filled, and is removed again, so that
// no empty tally is left for the board's runs (whose bulletins would show its ten zero bytes as
// the start date). The disk is left as the reset found it: no tally, or (had it found room) a
// whole one.
TEST_F(SmallDisk, FirstResetOnAFullDiskLeavesNoTally) {
  fill_leaving(0);
  const std::map<std::string, std::string> want = listing(disk_);

  const Result r = run({"RESET"}, disk_);

  if (r.code == 0) {
    ASSERT_EQ(read_bytes(disk_ + "/wktally.dat").size(), 38u) << "a reset that ended well";
    return;
  }
  EXPECT_TRUE(same_bytes(r.out, kBanner + fatal_text("Disk full", "0001:0004")));
  expect_tree(disk_, want);
}

// ---------------------------------------------------------------------------------------------
// A disk whose syncs fail (an I/O error the write itself did not show): a seccomp filter makes
// one system call fail with EIO for the run. The tally is synced with fdatasync, the bulletins and
// their directory with fsync, so each failure has its own address.

// Makes every later call of `syscall_nr` in this process fail with EIO; false when it cannot.
bool fail_with_eio(long syscall_nr) {
#if defined(__x86_64__)
  const unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  const unsigned arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(syscall_nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

struct SyncCase {
  const char* name;
  long syscall_nr;
  const char* address;
  std::string shown;  // the console text before the report
};
void PrintTo(const SyncCase& c, std::ostream* os) {
  *os << c.name;
}

class SyncFails : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncFails, IsADeviceErrorAtItsOwnAddressAndTheFilesAreInPlace) {
  const SyncCase& c = GetParam();
  TempDir dir;
  RunOptions options;
  const long nr = c.syscall_nr;
  options.before_exec = [nr] {
    if (!fail_with_eio(nr)) _exit(125);
  };

  const auto [r, day] = run_today({"weekly"}, dir, nullptr, options);

  ASSERT_NE(r.code, 125) << "cannot install a seccomp filter here";
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(same_bytes(r.out, kBanner + c.shown + fatal_text("Device I/O error", c.address)));
  // Written and renamed into place all the same: only their sync failed.
  const std::string rec = record("", only_today(1, day));
  EXPECT_TRUE(same_bytes(read_bytes(dir / "wktally.dat"), rec));
  expect_bulletins(dir / "WEEKLY.ANS", dir / "WEEKLY.ASC", rec);
  EXPECT_FALSE(has_temp_file(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SyncFails,
    ::testing::Values(SyncCase{"tally_sync", SYS_fdatasync, "0001:0005", kProgress},
                      SyncCase{"bulletin_sync", SYS_fsync, "0003:0006", kProgress}),
    case_name);

// A clean-up that fails: every removal fails with EIO, so the old bulletins, exchanged out of
// their names, keep the names aside. The run tries each once more, then reports the file left:
// never a success with a file behind. The bulletins and the tally are new all the same.
TEST(CleanUpFails, IsReportedWithTheFileLeft) {
  TempDir dir, logs;
  ASSERT_EQ(run({"weekly"}, dir.path()).code, 0);
  RunOptions options;
  const std::string log = logs / "stderr";
  options.before_exec = [log] {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) dup2(fd, 2);
    if (!fail_with_eio(SYS_unlinkat)) _exit(125);
  };
  const Result r = run({"weekly"}, dir.path(), options);
  ASSERT_NE(r.code, 125) << "cannot install a seccomp filter here";
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(same_bytes(r.out, kBanner + kProgress + fatal_text("Device I/O error", "0003:0005")));
  const std::string errors = read_bytes(log);
  EXPECT_NE(errors.find(".wktally."), std::string::npos) << errors;
  expect_bulletins(dir / "WEEKLY.ANS", dir / "WEEKLY.ASC", read_bytes(dir / "wktally.dat"));
}

// ---------------------------------------------------------------------------------------------
// Another node holds the tally lock: the test takes it on the file before the run starts.

// A lock that is never freed, and a signal while the run waits for it: see LockNeverFreed in the
// hostile tests.

TEST_F(TallyLocked, BulletinDirectoryGoneOnceTheLockIsFree) {
  const auto [r, day] = on_one_day([&](const Today& date) {
    hold(record("01-15-1994", before_today(kSome, date)));
    fs::create_directory(dir_ / "sub");
    write_bytes(dir_ / "sub/WEEKLY.ANS", "old ansi\r\n");
    write_bytes(dir_ / "sub/WEEKLY.ASC", "old ascii\r\n");
    const Child child = start({"sub/weekly"}, dir_.path());
    EXPECT_TRUE(lock_waiters(tally_));
    fs::remove_all(dir_ / "sub");
    release();
    return finish(child);
  });

  EXPECT_EQ(r.code, 1);
  // The names are looked up once the call is counted: the directory, gone since the run began to
  // wait, is not found, and the call is counted all the same.
  EXPECT_TRUE(same_bytes(r.out, kBanner + fatal_text("Path not found", "0003:0001")));
  expect_tree(dir_.path(), {{"wktally.dat", record("01-15-1994", kSome)}});
}

// ---------------------------------------------------------------------------------------------
// An append-only or immutable directory or bulletin (chattr +a, +i): no new file could be renamed
// over the bulletin or removed again, so the run makes none. It reports at 0003:0005, naming the
// flag and the remedy, and leaves nothing behind; the call is counted and the bulletins are as
// they were. Needs root and a file system with the flags (tmpfs may lack them): skipped visibly
// where chattr cannot set them.

struct KeptCase {
  const char* name;
  const char* file;  // what the flag is set on, in the board's directory
  const char* flag;  // chattr's +a or +i
  bool existing;     // the bulletins are there before the run
};
void PrintTo(const KeptCase& c, std::ostream* os) {
  *os << c.name;
}

class KeptByAFlag : public ::testing::TestWithParam<KeptCase> {
 protected:
  void TearDown() override {
    const KeptCase& c = GetParam();
    const std::string off = std::string("chattr -") + (c.flag + 1) + " '" + (dir_ / c.file) + "'";
    if (set_) {
      EXPECT_EQ(std::system((off + " 2>/dev/null").c_str()), 0) << off;
    }
  }
  TempDir dir_, logs_;
  bool set_ = false;
};

TEST_P(KeptByAFlag, MakesNothingAndNamesTheRemedy) {
  const KeptCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set inode flags";
  ASSERT_EQ(run({"weekly"}, dir_.path()).code, 0);
  if (!c.existing) {
    fs::remove(dir_ / "WEEKLY.ANS");
    fs::remove(dir_ / "WEEKLY.ASC");
  }
  const std::string on = std::string("chattr ") + c.flag + " '" + (dir_ / c.file) + "'";
  if (std::system((on + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr cannot set " << c.flag << " on " << dir_.path() << " (" << on << ")";
  }
  set_ = true;
  const std::string before_ans = read_bytes(dir_ / "WEEKLY.ANS");
  const std::string before_asc = read_bytes(dir_ / "WEEKLY.ASC");
  const std::string counted = read_bytes(dir_ / "wktally.dat");
  RunOptions o;
  const std::string log = logs_ / "stderr";
  o.before_exec = [log] {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) dup2(fd, 2);
  };
  const Result r = run({"weekly"}, dir_.path(), o);
  const std::string errors = read_bytes(log);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("at address 0003:0005"), std::string::npos) << r.out;
  const std::string remedy = std::string("chattr -") + (c.flag + 1);
  EXPECT_NE(errors.find(std::string("(chattr ") + c.flag + ")"), std::string::npos) << errors;
  EXPECT_NE(errors.find(remedy), std::string::npos) << errors;
  EXPECT_FALSE(has_temp_file(dir_.path())) << "a new file left behind";
  EXPECT_NE(read_bytes(dir_ / "wktally.dat"), counted) << "the call not counted";
  EXPECT_EQ(read_bytes(dir_ / "WEEKLY.ANS"), before_ans);
  EXPECT_EQ(read_bytes(dir_ / "WEEKLY.ASC"), before_asc);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, KeptByAFlag,
    ::testing::Values(KeptCase{"directory_append_only", ".", "+a", true},
                      KeptCase{"directory_append_only_missing", ".", "+a", false},
                      KeptCase{"directory_immutable", ".", "+i", true},
                      KeptCase{"bulletin_append_only", "WEEKLY.ANS", "+a", true},
                      KeptCase{"bulletin_immutable", "WEEKLY.ASC", "+i", true}),
    case_name);

}  // namespace
