// The tally file on the fake file-system calls (files/system_fake.h): the lock's deadline and who
// is named for it, a file server's lease waited out or never let go, a write cut short put back, a
// tally renamed over while the run waits, names planted under a missing tally's name, a first
// reset that fails, and root's hand-over of a new tally refused, each instant brought about by
// failing or planting on the n-th call of a kind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "files/system_fake.h"
#include "support/unit.h"
#include "tally/tally_file.h"

namespace wktally {
namespace {

using fake::Call;
using fake::failing;
using fake::Fault;
using fake::Plant;
using wktally_test::kSampleBytes;
using wktally_test::read_bytes;
using wktally_test::TempDir;
using wktally_test::write_bytes;

constexpr const char* Today = "01-02-2027";

// Returns the failure `action` throws, or none.
template <typename Action>
std::optional<Failure> failureOf(Action&& action) {
  try {
    action();
  } catch (const Failure& failure) {
    return failure;
  }
  return std::nullopt;
}

// Returns true when a call of `call` about a path holding `about` was made.
bool made(Call call, const std::string& about) {
  for (const fake::Made& m : fake::calls()) {
    if (m.call == call && m.path.find(about) != std::string::npos) return true;
  }
  return false;
}

// The working directory's tally as a whole path, as failures name it.
std::string tallyPath() {
  char cwd[4096];
  return std::string(getcwd(cwd, sizeof cwd)) + "/wktally.dat";
}

// A board's directory, entered, with the fake's faults forgotten before and after each case.
class TallyOnFake : public ::testing::Test {
 protected:
  TallyOnFake() { fake::reset(); }
  ~TallyOnFake() override { fake::reset(); }

 private:
  const TempDir dir_{TempDir::Enter::yes};
};

// ---------------------------------------------------------------------------------------------
// The count's lock not had by the deadline: the run says who stood in its way then. The wait is
// cut to its end by the fake (the blocking wait answers EAGAIN, as lockWithin does once its
// deadline passed), and the holder is real: another open of the tally holding a lock on it.

struct DeadlineCase {
  std::string name;
  short held;  // the lock another open holds (F_UNLCK: none)
  std::vector<Fault> faults;
  std::string reason;  // "%s" stands for the tally's whole path
};
void PrintTo(const DeadlineCase& c, std::ostream* os) {
  *os << c.name;
}

class LockDeadline : public TallyOnFake, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(LockDeadline, NamesWhoHeldTheLock) {
  const DeadlineCase& c = GetParam();
  write_bytes("wktally.dat", kSampleBytes, 0660);
  const FileHandle holder(open("wktally.dat", O_RDWR | O_CLOEXEC));
  if (c.held != F_UNLCK) {
    struct flock lock {};
    lock.l_type = c.held;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(holder.fd, F_OFD_SETLK, &lock), 0);
  }
  for (const Fault& f : c.faults) fake::inject(f);

  const std::optional<Failure> failure = failureOf([] { openTally(); });

  ASSERT_TRUE(failure) << "the lock was had";
  EXPECT_STREQ(failure->message, PermissionDenied);
  EXPECT_EQ(failure->step, Step::LockTally);
  std::string reason = c.reason;
  const std::size_t at = reason.find("%s");
  if (at != std::string::npos) reason.replace(at, 2, tallyPath());
  EXPECT_EQ(failure->reason, reason);
  EXPECT_EQ(read_bytes("wktally.dat"), kSampleBytes);
}

const Fault deadlinePassed = failing(Call::Lock, EAGAIN, "wktally.dat", F_OFD_SETLKW);

INSTANTIATE_TEST_SUITE_P(
    Holders, LockDeadline,
    ::testing::Values(
        DeadlineCase{
            "another_run", F_WRLCK, {deadlinePassed}, "locked by another run for 10 seconds"},
        DeadlineCase{"another_programs_read_lock",
                     F_RDLCK,
                     {deadlinePassed},
                     "read-locked for 10 seconds by a process the system does not name, not by a "
                     "run: the tally is readable by others (chmod o-rw %s)"},
        DeadlineCase{"holder_not_told",
                     F_WRLCK,
                     {deadlinePassed, failing(Call::Lock, EINVAL, "wktally.dat", F_OFD_GETLK)},
                     "locked for 10 seconds"},
        DeadlineCase{"file_system_cannot_lock",
                     F_UNLCK,
                     {failing(Call::Lock, EINVAL, "wktally.dat", F_OFD_SETLK)},
                     "file system cannot lock it"}),
    wktally_test::case_name);

// ---------------------------------------------------------------------------------------------
// A file server's lease on the tally (its opens refused with EWOULDBLOCK while it is broken): one
// let go after a few tries is waited out and the call counted; one never let go ends the run at
// the 10 s deadline as a lease, not "Resource temporarily unavailable". The fake's clock jumps
// past that deadline at once.

struct LeaseCase {
  std::string name;
  int refusedOpens;  // 0: every one
  bool counted;
};
void PrintTo(const LeaseCase& c, std::ostream* os) {
  *os << c.name;
}

class Lease : public TallyOnFake, public ::testing::WithParamInterface<LeaseCase> {};

TEST_P(Lease, IsWaitedOutOrReportedAsALease) {
  const LeaseCase& c = GetParam();
  write_bytes("wktally.dat", kSampleBytes, 0660);
  fake::inject(failing(Call::Open, EWOULDBLOCK, "wktally.dat", O_NONBLOCK, 1, c.refusedOpens));
  if (c.refusedOpens == 0) {
    Fault later = failing(Call::Clock, 0, "", 0, 3, 1);
    later.aheadMilliseconds = 11'000;
    fake::inject(later);
  }
  TallyRecord record;
  const std::optional<Failure> failure = failureOf([&] {
    TallyFile tally = openTally();
    countToday(tally, record, Today);
  });

  int refused = 0;
  for (const fake::Made& m : fake::calls()) refused += m.call == Call::Open && m.failed;
  if (c.counted) {
    EXPECT_FALSE(failure) << failure->reason;
    EXPECT_EQ(refused, c.refusedOpens) << "the lease was not waited out";
    const RecordBytes counted = encodeRecord(record);
    EXPECT_EQ(read_bytes("wktally.dat"), std::string(counted.begin(), counted.end()));
    EXPECT_NE(read_bytes("wktally.dat"), kSampleBytes);
  } else {
    ASSERT_TRUE(failure) << "counted past a lease never let go";
    EXPECT_STREQ(failure->message, PermissionDenied);
    EXPECT_EQ(failure->step, Step::OpenTally);
    EXPECT_EQ(failure->reason, "leased by another program for 10 seconds");
    EXPECT_GT(refused, 1) << "the lease was not waited for";
    EXPECT_EQ(read_bytes("wktally.dat"), kSampleBytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Leases, Lease,
                         ::testing::Values(LeaseCase{"let_go_after_three_tries", 3, true},
                                           LeaseCase{"never_let_go", 0, false}),
                         wktally_test::case_name);

// ---------------------------------------------------------------------------------------------
// A write of the record the system cuts short (the file-size limit met after 20 bytes): the bytes
// that went out are put back, so the file never holds part of one record and part of another.

TEST_F(TallyOnFake, WriteCutShortIsPutBack) {
  write_bytes("wktally.dat", kSampleBytes, 0660);
  TallyFile tally = openTally();
  TallyRecord record;
  readTally(tally, record);
  record.callCount[1] += 1000;
  record.startDate.fill('9');
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const rlimit limit = {20, before.rlim_max};
  const sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::optional<Failure> failure = failureOf([&] { writeTally(tally, record); });
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  signal(SIGXFSZ, previous);

  ASSERT_TRUE(failure) << "the write was not cut short";
  EXPECT_EQ(failure->step, Step::WriteTally);
  EXPECT_EQ(read_bytes("wktally.dat"), kSampleBytes) << "part of the new record left";
}

// ---------------------------------------------------------------------------------------------
// A tally renamed over while the run waits for its lock (the fake puts a new file under the name
// at the run's first lock call): the run counts into the file the name holds, and only once it
// holds that file's lock too; the file replaced is never counted into.

TEST_F(TallyOnFake, RenamedOverWhileWaitingIsLockedAgain) {
  write_bytes("wktally.dat", kSampleBytes, 0660);
  const FileHandle old(open("wktally.dat", O_RDONLY | O_CLOEXEC));
  const RecordBytes fresh =
      encodeRecord(wktally_test::recordOf("02-02-2002", {5, 5, 5, 5, 5, 5, 5}));
  Fault renamed = failing(Call::Lock, 0, "wktally.dat", F_OFD_SETLK, 1, 1);
  renamed.plant = Plant::File;
  renamed.path = "wktally.dat";
  renamed.text = std::string(fresh.begin(), fresh.end());
  fake::inject(renamed);

  TallyRecord record;
  {
    TallyFile tally = openTally();
    countToday(tally, record, Today);
  }

  EXPECT_EQ(std::string(record.startDate.data(), 10), "02-02-2002") << "counted into the old file";
  const RecordBytes counted = encodeRecord(record);
  EXPECT_EQ(read_bytes("wktally.dat"), std::string(counted.begin(), counted.end()));
  std::string oldNow(kSampleBytes.size() + 1, '\0');
  oldNow.resize(std::size_t(pread(old.fd, oldNow.data(), oldNow.size(), 0)));
  EXPECT_EQ(oldNow, kSampleBytes) << "the file replaced was counted into";
  // The file now under the name was locked once it was opened, before its record was read: a
  // lock call after the second open of the name, before the first read.
  bool lockedNew = false;
  int opens = 0;
  for (const fake::Made& m : fake::calls()) {
    if (m.call == Call::Read) break;
    opens += m.call == Call::Open && !m.failed && m.path.find("wktally.dat") != std::string::npos;
    lockedNew = lockedNew || (opens == 2 && m.call == Call::Lock && m.flags == F_OFD_SETLK &&
                              !m.failed && m.path.find("(deleted)") == std::string::npos);
  }
  EXPECT_TRUE(lockedNew) << "the new tally was not locked before it was read";
}

// ---------------------------------------------------------------------------------------------
// A name planted under a missing tally's name in a shared directory (world-writable, not sticky)
// by another user, after the look-up: at the run's first open of the name, or at the open that
// creates it. Her link is never followed, not even opened; her file is never counted into. Root
// alone can plant as another user.

struct PlantCase {
  std::string name;
  bool link;
  long atOpenWith;  // the flags of the open the plant comes before (0: the first)
  const char* reason;
};
void PrintTo(const PlantCase& c, std::ostream* os) {
  *os << c.name;
}

class PlantedUnderMissingName : public TallyOnFake,
                                public ::testing::WithParamInterface<PlantCase> {};

TEST_P(PlantedUnderMissingName, IsNeverFollowedNorCountedInto) {
  const PlantCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant as another user";
  const passwd* daemon = getpwnam("daemon");
  if (daemon == nullptr) GTEST_SKIP() << "no user daemon";
  ASSERT_EQ(chmod(".", 0777), 0);
  const TempDir elsewhere;
  const std::string victim = elsewhere / "board.dat";
  write_bytes(victim, kSampleBytes, 0660);
  Fault planted = failing(Call::Open, 0, "wktally.dat", c.atOpenWith, 1, 1);
  planted.plant = c.link ? Plant::Symlink : Plant::File;
  planted.path = "wktally.dat";
  planted.text = c.link ? victim : kSampleBytes;
  planted.owner = daemon->pw_uid;
  fake::inject(planted);

  const std::optional<Failure> failure = failureOf([] {
    TallyRecord record;
    TallyFile tally = openTally();
    countToday(tally, record, Today);
  });

  ASSERT_TRUE(made(Call::Open, "wktally.dat")) << "the name was never opened: nothing planted";
  ASSERT_TRUE(failure) << "counted";
  EXPECT_STREQ(failure->message, AccessError);
  EXPECT_EQ(failure->step, Step::OpenTally);
  EXPECT_EQ(failure->reason, c.reason);
  // Nothing reached the file her link names: no call on a descriptor of it, whose path /proc
  // shows, nor on its name.
  for (const fake::Made& m : fake::calls()) {
    EXPECT_EQ(m.path.find("board.dat"), std::string::npos) << "her link was followed";
  }
  EXPECT_EQ(read_bytes(victim), kSampleBytes);
  if (!c.link) {
    EXPECT_EQ(read_bytes("wktally.dat"), kSampleBytes) << "her file counted into";
  }
}

constexpr const char* NotFollowed = "link of another user in a shared directory, not followed";
constexpr const char* HerFile = "owned by another user in a shared directory";

INSTANTIATE_TEST_SUITE_P(
    Shared, PlantedUnderMissingName,
    ::testing::Values(PlantCase{"link_before_the_first_open", true, 0, NotFollowed},
                      PlantCase{"link_before_the_creating_open", true, O_CREAT, NotFollowed},
                      PlantCase{"file_before_the_first_open", false, 0, HerFile},
                      PlantCase{"file_before_the_creating_open", false, O_CREAT, HerFile}),
    wktally_test::case_name);

// ---------------------------------------------------------------------------------------------
// A reset whose write fails: a tally it created (and so could not fill) is removed again, under
// the lock, so that no empty tally is left for the next runs to count into; one that was there
// keeps its bytes; a removal that fails too is added to the reason.

struct ResetCase {
  std::string name;
  bool existed;
  std::vector<Fault> faults;
  bool left;              // the tally is there afterwards
  std::string reasonEnd;  // how the failure's reason ends
};
void PrintTo(const ResetCase& c, std::ostream* os) {
  *os << c.name;
}

class FailedReset : public TallyOnFake, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(FailedReset, LeavesTheTallyAsItFoundIt) {
  const ResetCase& c = GetParam();
  if (c.existed) write_bytes("wktally.dat", kSampleBytes, 0660);
  for (const Fault& f : c.faults) fake::inject(f);

  const std::optional<Failure> failure = failureOf([] { resetTally(Today); });

  ASSERT_TRUE(failure) << "the reset did not fail";
  EXPECT_STREQ(failure->message, DeviceError);
  EXPECT_EQ(failure->step, Step::WriteTally);
  const std::string& reason = failure->reason;
  EXPECT_TRUE(reason.size() >= c.reasonEnd.size() &&
              reason.compare(reason.size() - c.reasonEnd.size(), c.reasonEnd.size(), c.reasonEnd) ==
                  0)
      << reason;
  EXPECT_EQ(access("wktally.dat", F_OK) == 0, c.left);
  if (c.existed) {
    EXPECT_EQ(read_bytes("wktally.dat"), kSampleBytes);
  }
}

const Fault writeFails = failing(Call::Write, EIO, "wktally.dat");

INSTANTIATE_TEST_SUITE_P(
    Resets, FailedReset,
    ::testing::Values(
        ResetCase{"created_is_removed", false, {writeFails}, false, "Input/output error"},
        ResetCase{"existing_keeps_its_bytes", true, {writeFails}, true, "Input/output error"},
        ResetCase{"removal_refused_is_said",
                  false,
                  {writeFails, failing(Call::Unlink, EACCES, "wktally.dat")},
                  true,
                  "; the empty tally it made could not be removed: Permission denied"}),
    wktally_test::case_name);

// ---------------------------------------------------------------------------------------------
// Root creating the tally in another user's directory hands it to that user; a file server that
// squashes root refuses the change of owner (EPERM), and the call is counted all the same, the
// tally staying as it was made.

class HandOver : public TallyOnFake, public ::testing::WithParamInterface<bool> {};

TEST_P(HandOver, RefusedStillCounts) {
  const bool refused = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to hand a tally over";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  ASSERT_EQ(chown(".", nobody->pw_uid, nobody->pw_gid), 0);
  if (refused) fake::inject(failing(Call::Chown, EPERM, "wktally.dat"));

  TallyRecord record;
  const std::optional<Failure> failure = failureOf([&] {
    TallyFile tally = openTally();
    countToday(tally, record, Today);
  });

  EXPECT_FALSE(failure) << failure->reason;
  EXPECT_EQ(fake::count(Call::Chown), 1) << "no hand-over asked";
  const RecordBytes counted = encodeRecord(record);
  EXPECT_EQ(read_bytes("wktally.dat"), std::string(counted.begin(), counted.end()));
  struct stat st {};
  ASSERT_EQ(stat("wktally.dat", &st), 0);
  EXPECT_EQ(st.st_uid, refused ? 0 : nobody->pw_uid);
}

INSTANTIATE_TEST_SUITE_P(Root, HandOver, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "refused" : "allowed"; });

}  // namespace
}  // namespace wktally
