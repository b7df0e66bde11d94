#include "files/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "files/waiting.h"
#include "support/unit.h"
#include "support/users.h"

namespace wktally {
namespace {

using wktally_test::read_bytes;
using wktally_test::TempDir;
using wktally_test::write_bytes;

constexpr long Ext4 = 0xEF53, Xfs = 0x58465342, Tmpfs = 0x01021994, Fuse = 0x65735546, Nfs = 0x6969,
               Cifs = 0xFF534D42, Smb2 = 0xFE534D42, NineP = 0x01021997;

// Which file systems carry locks between machines: local ones, and NFS with working locks, as its
// mount options say; every other, and NFS whose options are not known, gets a lock file.
TEST(LockFile, FileSystemsThatShareLocks) {
  const struct {
    const char* name;
    long type;
    const char* options;
    bool shares;
  } cases[] = {
      {"ext4", Ext4, "", true},
      {"xfs", Xfs, "", true},
      {"tmpfs", Tmpfs, "", true},
      {"fuse", Fuse, "rw,nosuid,nodev,relatime,rw,user_id=0,group_id=0", false},
      {"nfs4", Nfs, "rw,relatime,rw,vers=4.2,rsize=1048576,hard,local_lock=none,addr=10.0.0.1",
       true},
      {"nfs3 with locks", Nfs, "rw,relatime,rw,vers=3,proto=tcp,local_lock=none", true},
      {"nfs3 nolock", Nfs, "rw,relatime,rw,vers=3,nolock,proto=tcp,local_lock=all", false},
      {"nfs local_lock=posix", Nfs, "rw,vers=3,local_lock=posix", false},
      {"nfs local_lock=flock", Nfs, "rw,vers=3,local_lock=flock", false},
      {"nfs options unknown", Nfs, "", false},
      {"cifs", Cifs, "rw,relatime,vers=3.1.1,posix", false},
      {"smb2", Smb2, "", false},
      {"9p", NineP, "", false},
      {"unknown", 0x12345678, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileSystemSharesLocks(c.type, c.options), c.shares) << c.name;
  }
}

// The options of a mount, found by its device in /proc/self/mountinfo, the optional fields before
// the separator skipped: an NFS mount without locks reads as one.
TEST(LockFile, MountOptionsAreFoundByDevice) {
  const std::string info =
      "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "36 22 0:45 / /srv/bbs rw,nosuid,relatime shared:9 master:2 - nfs server:/bbs "
      "rw,vers=3,rsize=1048576,nolock,proto=tcp,local_lock=all,addr=10.0.0.1\n"
      "37 22 0:46 / /srv/other rw,relatime - nfs4 server:/other rw,vers=4.2,local_lock=none\n";
  const std::string bbs = mountOptionsOf(info, makedev(0, 45));
  EXPECT_EQ(bbs,
            "rw,nosuid,relatime,rw,vers=3,rsize=1048576,nolock,proto=tcp,local_lock=all,"
            "addr=10.0.0.1");
  EXPECT_FALSE(fileSystemSharesLocks(Nfs, bbs));
  EXPECT_TRUE(fileSystemSharesLocks(Nfs, mountOptionsOf(info, makedev(0, 46))));
  EXPECT_EQ(mountOptionsOf(info, makedev(0, 47)), "");
  EXPECT_EQ(mountOptionsOf("", makedev(0, 45)), "");
}

TEST(LockFile, HolderTextReadsBackAndNothingElseDoes) {
  const LockHolder holder{"node1", "0c5e8d2a-1b3c-4d5e-8f90-a1b2c3d4e5f6", 4242};
  LockHolder read;
  ASSERT_TRUE(parseHolder(holderText(holder), read));
  EXPECT_EQ(read.host, holder.host);
  EXPECT_EQ(read.boot, holder.boot);
  EXPECT_EQ(read.pid, holder.pid);
  for (const char* text : {"", "\n", "node1 boot\n", "node1 boot 12", "node1 boot -3\n",
                           "node1 boot 0\n", "node1 boot x\n", "node1 boot 12 more\n"}) {
    LockHolder untouched{"kept", "kept", 1};
    EXPECT_FALSE(parseHolder(text, untouched)) << '"' << text << '"';
    EXPECT_EQ(untouched.host, "kept") << '"' << text << '"';
  }
}

// A holder of this host and boot that is gone is broken at once; any other once it is older than
// the deadline.
TEST(LockFile, StaleWhenTheHolderHereIsGoneOrOnceOld) {
  const LockHolder self{"here", "boot-a", 100};
  const struct {
    const char* name;
    bool readable;
    LockHolder holder;
    bool alive;
    double age;
    bool stale;
  } cases[] = {
      {"here, gone, new", true, {"here", "boot-a", 7}, false, 0.0, true},
      {"here, alive, new", true, {"here", "boot-a", 7}, true, 9.9, false},
      {"here, alive, old", true, {"here", "boot-a", 7}, true, 10.0, true},
      {"another boot, gone, new", true, {"here", "boot-b", 7}, false, 1.0, false},
      {"another host, new", true, {"there", "boot-a", 7}, false, 5.0, false},
      {"another host, old", true, {"there", "boot-a", 7}, false, 11.0, true},
      {"unreadable, new", false, {}, false, 0.5, false},
      {"unreadable, old", false, {}, false, 30.0, true},
      {"clock behind, new", true, {"there", "boot-a", 7}, false, -3.0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lockFileStale(c.readable, c.holder, self, c.alive, c.age, 10.0), c.stale) << c.name;
  }
  // Where the boot cannot be told, a holder is never known to be gone.
  const LockHolder noBoot{"here", "-", 100};
  EXPECT_FALSE(lockFileStale(true, {"here", "-", 7}, noBoot, false, 1.0, 10.0));
}

// A directory to lock in, open, with its status.
struct LockDir {
  TempDir dir;
  FileHandle fd{open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  struct stat status {};
  LockDir() { fstat(fd.fd, &status); }
  std::string lock() const { return dir / "t.lock"; }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : wktally_test::fs::directory_iterator(dir.path()))
      found.insert(entry.path().filename());
    return found;
  }
};

timespec soon(long milliseconds) {
  return deadlineAfter({0, milliseconds * 1000 * 1000});
}

TEST(LockFile, TakenSaysWhoHoldsItAndGoesWithNothingLeft) {
  const LockDir d;
  LockFile lock;
  ASSERT_EQ(takeLockFile(lock, d.fd.fd, d.status, "t.lock", 10, soon(100)), 0);
  EXPECT_TRUE(lock.held);
  EXPECT_EQ(read_bytes(d.lock()), holderText(thisHolder()));
  EXPECT_EQ(d.names(), std::set<std::string>{"t.lock"});
  dropLockFile(lock);
  EXPECT_FALSE(lock.held);
  EXPECT_TRUE(d.names().empty());
}

// Another machine's lock file, new: obeyed until the deadline, left as it was; once older than
// the deadline on the file's own clock: broken and taken.
TEST(LockFile, AnotherMachinesIsObeyedUntilItIsOld) {
  const LockDir d;
  const std::string theirs = "far-away 11111111-2222 77\n";
  write_bytes(d.lock(), theirs);
  LockFile lock;
  EXPECT_EQ(takeLockFile(lock, d.fd.fd, d.status, "t.lock", 10, soon(60)), EAGAIN);
  EXPECT_FALSE(lock.held);
  EXPECT_EQ(read_bytes(d.lock()), theirs);
  EXPECT_EQ(d.names(), std::set<std::string>{"t.lock"});

  const timespec old[2] = {{time(nullptr) - 11, 0}, {time(nullptr) - 11, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, d.lock().c_str(), old, 0), 0);
  const timespec before = monotonicNow();
  ASSERT_EQ(takeLockFile(lock, d.fd.fd, d.status, "t.lock", 10, soon(5000)), 0);
  EXPECT_TRUE(lock.held);
  EXPECT_LT(monotonicNow().tv_sec - before.tv_sec, 2);
  EXPECT_EQ(read_bytes(d.lock()), holderText(thisHolder()));
}

// One left by a run of this host that is gone is broken at once, however new.
TEST(LockFile, OneOfAGoneRunHereIsBrokenAtOnce) {
  const LockDir d;
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  LockHolder gone = thisHolder();
  gone.pid = child;
  write_bytes(d.lock(), holderText(gone));
  LockFile lock;
  ASSERT_EQ(takeLockFile(lock, d.fd.fd, d.status, "t.lock", 10, soon(300)), 0);
  EXPECT_TRUE(lock.held);
  EXPECT_EQ(read_bytes(d.lock()), holderText(thisHolder()));
}

// In a shared directory, a lock file another user planted is never obeyed: the run goes on
// without one, and the planted file stays.
TEST(LockFile, AnotherUsersInASharedDirectoryIsNotObeyed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  const std::optional<wktally_test::Ids> daemon = wktally_test::ids_of("daemon");
  if (!daemon) GTEST_SKIP() << "no user daemon";
  LockDir d;
  chmod(d.dir.path().c_str(), 01777);
  fstat(d.fd.fd, &d.status);
  write_bytes(d.lock(), "far-away boot 77\n");
  ASSERT_EQ(chown(d.lock().c_str(), daemon->uid, daemon->gid), 0);
  LockFile lock;
  const timespec before = monotonicNow();
  EXPECT_EQ(takeLockFile(lock, d.fd.fd, d.status, "t.lock", 10, soon(2000)), 0);
  EXPECT_FALSE(lock.held);
  EXPECT_LT(monotonicNow().tv_sec - before.tv_sec, 1);
  EXPECT_EQ(read_bytes(d.lock()), "far-away boot 77\n");
  EXPECT_EQ(d.names(), std::set<std::string>{"t.lock"});
}

// A lock broken while held (its holder stalled past the deadline) and taken by another: letting
// go leaves the other's lock file in place.
TEST(LockFile, LettingGoLeavesAnotherHoldersFile) {
  const LockDir d;
  LockFile lock;
  ASSERT_EQ(takeLockFile(lock, d.fd.fd, d.status, "t.lock", 10, soon(100)), 0);
  ASSERT_EQ(unlink(d.lock().c_str()), 0);
  write_bytes(d.lock(), "far-away boot 77\n");
  dropLockFile(lock);
  EXPECT_EQ(read_bytes(d.lock()), "far-away boot 77\n");
  EXPECT_EQ(d.names(), std::set<std::string>{"t.lock"});
}

// A lock file judged stale but taken anew before it is broken (another run broke it and made its
// own, perhaps under the same inode number): it is put back, not removed.
TEST(LockFile, BreakingRemovesOnlyTheFileJudged) {
  const LockDir d;
  write_bytes(d.lock(), "far-away boot 77\n");
  struct stat judged {};
  ASSERT_EQ(lstat(d.lock().c_str(), &judged), 0);
  write_bytes(d.lock(), "near-by boot 1234\n");  // the same inode, written anew
  EXPECT_FALSE(breakIfUnchanged(d.fd.fd, "t.lock", "t.lock.aside", judged));
  EXPECT_EQ(read_bytes(d.lock()), "near-by boot 1234\n");
  ASSERT_EQ(lstat(d.lock().c_str(), &judged), 0);
  EXPECT_TRUE(breakIfUnchanged(d.fd.fd, "t.lock", "t.lock.aside", judged));
  EXPECT_TRUE(d.names().empty());
}

// Processes taking the lock at once, each adding one to a counter under it, a stale lock file of
// a gone holder in the way at the start: no addition is lost, and nothing is left but the
// counter.
TEST(LockFile, ProcessesAtOnceTakeTurns) {
  const LockDir d;
  write_bytes(d.lock(), "far-away boot 77\n");
  const timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, d.lock().c_str(), old, 0), 0);
  const std::string counter = d.dir / "counter";
  write_bytes(counter, "0");
  constexpr int kProcesses = 8, kRounds = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    if (child == 0) {
      for (int round = 0; round < kRounds; ++round) {
        LockFile lock;
        if (takeLockFile(lock, d.fd.fd, d.status, "t.lock", 10, soon(9000)) != 0 || !lock.held)
          _exit(1);
        const int n = std::stoi(read_bytes(counter));
        write_bytes(counter, std::to_string(n + 1));
        dropLockFile(lock);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process lost the lock";
  }
  EXPECT_EQ(read_bytes(counter), std::to_string(kProcesses * kRounds));
  EXPECT_EQ(d.names(), std::set<std::string>{"counter"});
}

}  // namespace
}  // namespace wktally
