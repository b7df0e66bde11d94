// The placement of both bulletins on the fake file-system calls (files/system_fake.h): each way a
// bulletin is put in place, each fallback, the undo and the lock's and lease's waits, reached by
// failing, stalling or planting on the n-th call of a kind, with what each leaves on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "bulletin/chart.h"
#include "files/system_fake.h"
#include "support/placement.h"

namespace wktally {
namespace {

using fake::Call;
using fake::failing;
using fake::Fault;
using fake::Plant;
using wktally_test::has_temp_file;
using wktally_test::inode_of;
using wktally_test::new_ansi;
using wktally_test::new_plain;
using wktally_test::read_bytes;
using wktally_test::run_bulletin_phase;
using wktally_test::TempDir;
using wktally_test::write_bytes;
namespace fs = std::filesystem;

constexpr const char* OldAnsi = "old ANSI bulletin\r\n";
constexpr const char* OldPlain = "old plain bulletin\r\n";

// What both bulletins hold after a run: both new, both as before, or anything else.
enum class Held { BothNew, BothOld, Other };

// A board's directory, entered, with the fake's faults forgotten before and after each case.
class Placement : public ::testing::Test {
 protected:
  Placement() { fake::reset(); }
  ~Placement() override { fake::reset(); }

  // Makes both bulletins with their old texts, and, when `linked`, a second name for each
  // (display/), which makes them rewritten in place.
  void makeOld(bool linked = false) const {
    write_bytes("WEEKLY.ANS", OldAnsi);
    write_bytes("WEEKLY.ASC", OldPlain);
    if (!linked) return;
    ASSERT_EQ(mkdir("display", 0755), 0);
    ASSERT_EQ(link("WEEKLY.ANS", "display/WEEKLY.ANS"), 0);
    ASSERT_EQ(link("WEEKLY.ASC", "display/WEEKLY.ASC"), 0);
  }

  // Returns what both bulletins hold now.
  static Held held() {
    const std::string ans = read_bytes("WEEKLY.ANS"), asc = read_bytes("WEEKLY.ASC");
    if (ans == new_ansi() && asc == new_plain()) return Held::BothNew;
    if (ans == OldAnsi && asc == OldPlain) return Held::BothOld;
    return Held::Other;
  }

 public:
  const TempDir dir_{TempDir::Enter::yes};
};

std::string shown(const std::optional<Failure>& failure) {
  return failure ? std::string(failure->message) + " at " + std::to_string(int(failure->step))
                 : "no failure";
}

// ---------------------------------------------------------------------------------------------
// Replaced by new files: whatever the file system lacks or refuses, the two bulletins end both
// new or both as they were, and no new file is left.

// The directories a row is run in: one only the board may write, a shared one (world-writable
// and sticky), or both.
enum class Dirs { Own, Shared, Both };

struct RenameCase {
  std::string name;
  bool existing;  // the bulletins were there before
  Dirs dirs;      // for the cases: where the row runs; in a case: Shared or Own
  std::vector<Fault> faults;
  const char* message;  // nullptr: the run succeeds, both new
};
void PrintTo(const RenameCase& c, std::ostream* os) {
  *os << c.name;
}

class Renames : public Placement, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(Renames, LeaveBothNewOrBothOld) {
  const RenameCase& c = GetParam();
  if (c.existing) makeOld();
  if (c.dirs == Dirs::Shared) {
    ASSERT_EQ(chmod(".", 01777), 0);
  }
  const ino_t before = inode_of("WEEKLY.ANS");
  for (const Fault& f : c.faults) fake::inject(f);
  const std::optional<Failure> failure = run_bulletin_phase("weekly");
  // Replaced by a new file, whatever the file system lacks: never rewritten in place instead.
  if (c.existing && !failure) {
    EXPECT_NE(inode_of("WEEKLY.ANS"), before) << "rewritten in place";
  }
  // The row reaches what it is about: a call failed as planned.
  bool met = c.faults.empty();
  for (const fake::Made& m : fake::calls()) met = met || m.failed;
  EXPECT_TRUE(met) << "no call failed as planned";
  if (c.message == nullptr) {
    EXPECT_FALSE(failure) << shown(failure);
    EXPECT_EQ(held(), Held::BothNew);
  } else {
    ASSERT_TRUE(failure) << "no failure";
    EXPECT_STREQ(failure->message, c.message);
    if (c.existing) {
      EXPECT_EQ(held(), Held::BothOld);
    } else {
      EXPECT_EQ(access("WEEKLY.ANS", F_OK), -1) << "the ANSI bulletin left without the plain one";
      EXPECT_EQ(access("WEEKLY.ASC", F_OK), -1);
    }
  }
  EXPECT_FALSE(has_temp_file(".")) << "a new file left behind";
}

// What a file system may lack.
const Fault noExchange = failing(Call::Rename, EINVAL, "", RENAME_EXCHANGE);
const Fault noNoReplace = failing(Call::Rename, EINVAL, "", RENAME_NOREPLACE);
const Fault noUnnamed = failing(Call::Open, EOPNOTSUPP, "", O_TMPFILE);
// The rename or link that puts the plain bulletin's new file in place, under its name (the new
// file's own name has a dot before the bulletin's).
const Fault plainRename = failing(Call::Rename, EIO, "/WEEKLY.ASC");
const Fault plainLink = failing(Call::Link, EIO, "/WEEKLY.ASC");
const Fault plainDiskFull = failing(Call::Write, ENOSPC, "", 0, 2, 1);
const Fault ansiRename = failing(Call::Rename, EIO, "/WEEKLY.ANS");

// The rows, each for a directory only the board may write, a shared one, or both.
std::vector<RenameCase> renameRows() {
  return {
      {"no_fault", true, Dirs::Both, {}, nullptr},
      {"no_fault_missing", false, Dirs::Both, {}, nullptr},
      {"no_exchange", true, Dirs::Both, {noExchange}, nullptr},
      {"no_noreplace_missing", false, Dirs::Both, {noNoReplace, noUnnamed}, nullptr},
      {"no_renameat2", true, Dirs::Both, {noExchange, noNoReplace, noUnnamed}, nullptr},
      {"no_unnamed_files", true, Dirs::Both, {noUnnamed}, nullptr},
      {"no_unnamed_files_missing", false, Dirs::Both, {noUnnamed}, nullptr},
      {"plain_text_disk_full", true, Dirs::Both, {plainDiskFull}, DiskFull},
      {"ansi_rename_fails", true, Dirs::Both, {ansiRename}, DeviceError},
      {"plain_rename_fails", true, Dirs::Both, {plainRename, plainLink}, DeviceError},
      {"plain_link_fails_missing", false, Dirs::Both, {plainRename, plainLink}, DeviceError},
      {"plain_rename_fails_missing_without_unnamed",
       false,
       Dirs::Both,
       {noUnnamed, plainRename, plainLink},
       DeviceError},
  };
}

// Each row in the directories it is for, the shared one's named so.
std::vector<RenameCase> renameCases() {
  std::vector<RenameCase> cases;
  for (RenameCase row : renameRows()) {
    const Dirs dirs = row.dirs;
    if (dirs != Dirs::Shared) {
      row.dirs = Dirs::Own;
      cases.push_back(row);
    }
    if (dirs != Dirs::Own) {
      row.dirs = Dirs::Shared;
      row.name += "_shared";
      cases.push_back(row);
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, Renames, ::testing::ValuesIn(renameCases()),
                         wktally_test::case_name);

// ---------------------------------------------------------------------------------------------
// Rewritten in place (each bulletin has a second name, which a new file would leave with the old
// chart): room is made for both texts before either is written, another board's lock on a bulletin
// is waited for, a reader's is not, and the file-size limit is met exactly.

// Who else holds a lock on the ANSI bulletin while the run writes it.
enum class Holder { Nobody, Board, Reader };

struct InPlaceCase {
  std::string name;
  std::vector<Fault> faults;
  Holder holder;
  long sizeLimit;  // the file-size limit, less the larger text's length (1: none)
  const char* message;
};
void PrintTo(const InPlaceCase& c, std::ostream* os) {
  *os << c.name;
}

class InPlace : public Placement, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(InPlace, WritesBothWholeOrNeither) {
  const InPlaceCase& c = GetParam();
  makeOld(true);
  const ino_t ansi = inode_of("WEEKLY.ANS");
  for (const Fault& f : c.faults) fake::inject(f);
  // Another board's lock needs the file open for writing, a reader's only for reading.
  const FileHandle holder(
      open("WEEKLY.ANS", (c.holder == Holder::Board ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  if (c.holder != Holder::Nobody) {
    struct flock lock {};
    lock.l_type = c.holder == Holder::Board ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(holder.fd, F_OFD_SETLK, &lock), 0);
  }
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  if (c.sizeLimit != 1) {
    const rlimit limit = {rlim_t(long(new_ansi().size()) + c.sizeLimit), before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  const std::optional<Failure> failure = run_bulletin_phase("weekly");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);

  EXPECT_EQ(inode_of("WEEKLY.ANS"), ansi) << "replaced, not rewritten in place";
  if (c.message == nullptr) {
    EXPECT_FALSE(failure) << shown(failure);
    EXPECT_EQ(held(), Held::BothNew);
    EXPECT_EQ(read_bytes("display/WEEKLY.ASC"), new_plain());
  } else {
    ASSERT_TRUE(failure) << "no failure";
    EXPECT_STREQ(failure->message, c.message);
    EXPECT_EQ(held(), Held::BothOld);
  }
  if (c.holder == Holder::Board) {
    // Another board's lock is waited for, tried more than once, not given up at once.
    int tries = 0;
    for (const fake::Made& m : fake::calls())
      tries += m.call == Call::Lock && m.flags == F_OFD_SETLK;
    EXPECT_GT(tries, 1) << "another board's lock not waited for";
  }
  if (c.holder == Holder::Reader) {
    // A reader's read lock is never waited for.
    for (const fake::Made& m : fake::calls())
      EXPECT_FALSE(m.call == Call::Lock && m.flags == F_OFD_SETLKW) << "waited for a reader";
  }
  EXPECT_FALSE(has_temp_file("."));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InPlace,
    ::testing::Values(
        InPlaceCase{"no_fault", {}, Holder::Nobody, 1, nullptr},
        InPlaceCase{
            "no_fallocate", {failing(Call::Allocate, EOPNOTSUPP)}, Holder::Nobody, 1, nullptr},
        InPlaceCase{"ansi_no_room",
                    {failing(Call::Allocate, ENOSPC, "WEEKLY.ANS")},
                    Holder::Nobody,
                    1,
                    DiskFull},
        InPlaceCase{"plain_no_room",
                    {failing(Call::Allocate, ENOSPC, "WEEKLY.ASC")},
                    Holder::Nobody,
                    1,
                    DiskFull},
        InPlaceCase{"size_limit_met_exactly", {}, Holder::Nobody, 0, nullptr},
        InPlaceCase{"size_limit_one_byte_short", {}, Holder::Nobody, -1, DiskFull},
        // An I/O error on either bulletin's write: the one rewritten before it is put back.
        InPlaceCase{"ansi_write_fails",
                    {failing(Call::Write, EIO, "WEEKLY.ANS", 0, 1, 1)},
                    Holder::Nobody,
                    1,
                    DeviceError},
        InPlaceCase{"plain_write_fails",
                    {failing(Call::Write, EIO, "WEEKLY.ASC", 0, 1, 1)},
                    Holder::Nobody,
                    1,
                    DeviceError},
        InPlaceCase{"plain_cut_fails",
                    {failing(Call::Truncate, EIO, "WEEKLY.ASC", 0, 1, 1)},
                    Holder::Nobody,
                    1,
                    DeviceError},
        InPlaceCase{"reader_holds_a_read_lock", {}, Holder::Reader, 1, nullptr},
        InPlaceCase{"board_holds_the_lock", {}, Holder::Board, 1, PermissionDenied}),
    wktally_test::case_name);

// A file put under the bulletin's name between the look-up's walk and its open in place (another
// node renaming its new file over the bulletin, outside every lock) is never written into: the
// name is looked up once more and what it holds now is replaced under the rule.
TEST_F(Placement, InPlaceNeverWritesAFileSwappedInMeanwhile) {
  makeOld(true);
  Fault swap = failing(Call::Open, 0, "WEEKLY.ANS", O_NONBLOCK, 1, 1);
  swap.plant = Plant::File;
  swap.path = "WEEKLY.ANS";
  swap.text = "planted";
  fake::inject(swap);
  const std::optional<Failure> failure = run_bulletin_phase("weekly");
  // Looked up once more: the file found there now has one name, so it is renamed over, never
  // written into, and the hard-linked file it displaced is not touched either; only the plain
  // bulletin, still hard-linked, is rewritten in place (one cut).
  EXPECT_FALSE(failure) << shown(failure);
  int cuts = 0;
  for (const fake::Made& m : fake::calls()) cuts += m.call == Call::Truncate ? 1 : 0;
  EXPECT_EQ(cuts, 1) << "the planted file written in place";
  EXPECT_EQ(held(), Held::BothNew);
  EXPECT_EQ(read_bytes("display/WEEKLY.ANS"), OldAnsi);
  EXPECT_EQ(read_bytes("display/WEEKLY.ASC"), new_plain());
}

// A lease another program holds on a bulletin rewritten in place is waited out, and the bulletin
// written once it is let go.
TEST_F(Placement, InPlaceFollowsALeaseLetGo) {
  makeOld(true);
  fake::inject(failing(Call::Open, EWOULDBLOCK, "WEEKLY.ANS", O_NONBLOCK, 1, 3));
  const std::optional<Failure> failure = run_bulletin_phase("weekly");
  EXPECT_FALSE(failure) << shown(failure);
  int refused = 0;
  for (const fake::Made& m : fake::calls()) refused += m.failed ? 1 : 0;
  EXPECT_EQ(refused, 3) << "the lease not met";
  EXPECT_EQ(held(), Held::BothNew);
}

// ---------------------------------------------------------------------------------------------
// New files and renames at the instants between the look-up and the rename.

// Where no unnamed file can be had, another user's file planted under a missing bulletin's name in
// a shared directory just before the rename is never renamed over: the run refuses, the file
// stays, and nothing of the run's is left.
TEST_F(Placement, NeverRenamesOverAnotherUsersFilePlantedMeanwhile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant another user's file";
  ASSERT_EQ(chmod(".", 01777), 0);
  fake::inject(failing(Call::Open, EOPNOTSUPP, "", O_TMPFILE));
  Fault plant = failing(Call::Rename, 0, "WEEKLY.ANS", 0, 1, 1);
  plant.plant = Plant::File;
  plant.path = "WEEKLY.ANS";
  plant.text = "another user's";
  plant.owner = 65534;
  fake::inject(plant);
  const std::optional<Failure> failure = run_bulletin_phase("weekly");
  ASSERT_TRUE(failure) << "renamed over the planted file";
  EXPECT_EQ(read_bytes("WEEKLY.ANS"), "another user's");
  EXPECT_EQ(access("WEEKLY.ASC", F_OK), -1);
  EXPECT_FALSE(has_temp_file("."));
}

// Where no unnamed file can be had, a file the board's own user put under a missing bulletin's
// name just before the rename (another board's bulletin, renamed into place) is looked at once
// more and replaced: both bulletins new, nothing left.
TEST_F(Placement, NamedNewFileReplacesABulletinPutThereMeanwhile) {
  fake::inject(failing(Call::Open, EOPNOTSUPP, "", O_TMPFILE));
  Fault plant = failing(Call::Rename, 0, "/WEEKLY.ANS", RENAME_NOREPLACE, 1, 1);
  plant.plant = Plant::File;
  plant.path = "WEEKLY.ANS";
  plant.text = "another board's";
  fake::inject(plant);
  const std::optional<Failure> failure = run_bulletin_phase("weekly");
  EXPECT_FALSE(failure) << shown(failure);
  EXPECT_EQ(held(), Held::BothNew);
  EXPECT_FALSE(has_temp_file("."));
}

// While the run waits for the lock, the bulletins become links into another directory, b/, on
// another file system where there is one (/dev/shm): the bulletins the links lead to are written,
// through new files made for that directory, and no new file made for the first directory stays.
// A link re-pointed meanwhile is not looked at again: the bulletins the look-up found are written.
struct RepointCase {
  const char* name;
  bool linkedBefore;  // the bulletins were links into a/ at the look-up
  const char* written;
  const char* left;
};
void PrintTo(const RepointCase& c, std::ostream* os) {
  *os << c.name;
}

class Repointed : public Placement, public ::testing::WithParamInterface<RepointCase> {
 protected:
  ~Repointed() override {
    if (!elsewhere_.empty()) fs::remove_all(elsewhere_);
  }

 public:
  std::string elsewhere_;
};

TEST_P(Repointed, WritesTheDirectoryLookedUp) {
  const RepointCase& c = GetParam();
  ASSERT_EQ(mkdir("a", 0755), 0);
  char shm[] = "/dev/shm/wktally-test.XXXXXX";
  struct stat here {
  }, there{};
  if (mkdtemp(shm) != nullptr) {
    elsewhere_ = shm;
    ASSERT_EQ(symlink(shm, "b"), 0);
  } else {
    ASSERT_EQ(mkdir("b", 0755), 0);
  }
  ASSERT_EQ(chmod("b/", 0755), 0);
  ASSERT_EQ(stat("a", &here), 0);
  ASSERT_EQ(stat("b/", &there), 0);
  if (here.st_dev == there.st_dev) std::printf("b/ on the same file system as a/\n");
  for (const char* d : {"a", "b"}) {
    write_bytes(std::string(d) + "/WEEKLY.ANS", OldAnsi);
    write_bytes(std::string(d) + "/WEEKLY.ASC", OldPlain);
  }
  for (const char* name : {"WEEKLY.ANS", "WEEKLY.ASC"}) {
    if (c.linkedBefore) {
      ASSERT_EQ(symlink((std::string("a/") + name).c_str(), name), 0);
    } else {
      write_bytes(name, "first");
    }
  }
  const std::optional<Failure> failure = run_bulletin_phase("weekly", [] {
    for (const char* name : {"WEEKLY.ANS", "WEEKLY.ASC"}) {
      ASSERT_EQ(unlink(name), 0);
      ASSERT_EQ(symlink((std::string("b/") + name).c_str(), name), 0);
    }
  });
  EXPECT_FALSE(failure) << shown(failure);
  const std::string written = c.written, left = c.left;
  EXPECT_EQ(read_bytes(written + "/WEEKLY.ANS"), new_ansi());
  EXPECT_EQ(read_bytes(written + "/WEEKLY.ASC"), new_plain());
  EXPECT_EQ(read_bytes(left + "/WEEKLY.ANS"), OldAnsi);
  EXPECT_EQ(read_bytes(left + "/WEEKLY.ASC"), OldPlain);
  EXPECT_FALSE(has_temp_file("."));
  EXPECT_FALSE(has_temp_file("b/"));
}

INSTANTIATE_TEST_SUITE_P(Links, Repointed,
                         ::testing::Values(RepointCase{"file_became_link", false, "b", "a"},
                                           RepointCase{"link_repointed", true, "a", "b"}),
                         wktally_test::case_name);

// The ANSI bulletin taken back when the plain one cannot be put in place, while another program
// has put a file of its own under the ANSI bulletin's name: that file is never removed, whether
// the ANSI bulletin was renamed into place (a directory only the board may write) or exchanged
// (a shared one).
class TakeBack : public Placement, public ::testing::WithParamInterface<bool> {};

TEST_P(TakeBack, RemovesOnlyTheRunsOwnFile) {
  makeOld();
  if (GetParam()) {
    ASSERT_EQ(chmod(".", 01777), 0);
  }
  Fault refused = failing(Call::Rename, EIO, "/WEEKLY.ASC");
  refused.plant = Plant::File;
  refused.path = "WEEKLY.ANS";
  refused.text = "another program's";
  fake::inject(refused);
  const std::optional<Failure> failure = run_bulletin_phase("weekly");
  ASSERT_TRUE(failure);
  EXPECT_STREQ(failure->message, DeviceError);
  EXPECT_EQ(read_bytes("WEEKLY.ANS"), "another program's");
  EXPECT_EQ(read_bytes("WEEKLY.ASC"), OldPlain);
}

INSTANTIATE_TEST_SUITE_P(Dirs, TakeBack, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "shared" : "own"; });

// Both names leading to one file: the one file gets the ANSI bulletin, through one new file only.
TEST_F(Placement, OneFileForBothNamesTakesOneNewFile) {
  write_bytes("WEEKLY.ANS", OldAnsi);
  ASSERT_EQ(symlink("WEEKLY.ANS", "WEEKLY.ASC"), 0);
  const std::optional<Failure> failure = run_bulletin_phase("weekly");
  EXPECT_FALSE(failure) << shown(failure);
  EXPECT_EQ(read_bytes("WEEKLY.ANS"), new_ansi());
  int made = 0;
  for (const fake::Made& m : fake::calls()) {
    made +=
        m.call == Call::Open && ((m.flags & O_CREAT) != 0 || (m.flags & O_TMPFILE) == O_TMPFILE);
  }
  EXPECT_EQ(made, 1) << "files made";
  EXPECT_FALSE(has_temp_file("."));
}

// ---------------------------------------------------------------------------------------------
// After both bulletins are in place, the old ones lose their names aside; a removal that fails is
// tried once more and, failing again, reported with the name of the file left.
TEST_F(Placement, CleanUpThatFailsIsReportedWithTheFilesName) {
  makeOld();
  fake::inject(failing(Call::Unlink, EIO, "/.wktally."));
  const std::optional<Failure> failure = run_bulletin_phase("weekly");
  ASSERT_TRUE(failure) << "a clean-up that failed passed for a success";
  EXPECT_STREQ(failure->message, DeviceError);
  EXPECT_NE(failure->path.find(".wktally."), std::string::npos) << failure->path;
  EXPECT_EQ(held(), Held::BothNew);
  int tries = 0;
  for (const fake::Made& m : fake::calls()) tries += m.call == Call::Unlink && m.failed ? 1 : 0;
  EXPECT_EQ(tries, 4) << "each old bulletin's removal tried twice";
}

// ---------------------------------------------------------------------------------------------
// Two boards rewriting one bulletin in place take turns whatever a reader holds: board A is held
// between its write and its cut (a preempted run: the fake stalls its ftruncate), board B
// rewrites meanwhile, with a shorter chart. B waits for A's turn or gives way, and the bulletin
// ends as one whole chart, with or without a reader's read lock on it all the while.
class HeldWrite : public Placement, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldWrite, BothBoardsLeaveAWholeBulletin) {
  makeOld(true);
  const FileHandle reader(open("WEEKLY.ANS", O_RDONLY | O_CLOEXEC));
  if (GetParam()) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(reader.fd, F_OFD_SETLK, &lock), 0);
  }
  const TallyRecord longer =
      wktally_test::recordOf("01-02-2027", {900, 800, 700, 600, 500, 400, 1000});
  const TallyRecord shorter = wktally_test::recordOf("01-02-2027", {0, 0, 0, 0, 0, 0, 1});
  const pid_t boardA = fork();
  ASSERT_GE(boardA, 0);
  if (boardA == 0) {
    Fault held = failing(Call::Truncate, 0, "WEEKLY.ANS", 0, 1, 1);
    held.plant = Plant::File;
    held.path = "a-held";
    held.stallMilliseconds = 400;
    fake::inject(held);
    run_bulletin_phase("weekly", {}, {1, 1}, longer);
    _exit(0);
  }
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = access("a-held", F_OK) == 0;
    if (!seen) usleep(10000);
  }
  const std::optional<Failure> failureB = run_bulletin_phase("weekly", {}, {2, 2}, shorter);
  int status = 0;
  ASSERT_EQ(waitpid(boardA, &status, 0), boardA);
  ASSERT_TRUE(seen) << "board A never reached its cut: the test proves nothing";
  const std::string ans = read_bytes("WEEKLY.ANS");
  EXPECT_TRUE(ans == bulletinText(longer, true) || ans == bulletinText(shorter, true))
      << "torn: " << ans.size() << " bytes; board B: " << shown(failureB);
}

INSTANTIATE_TEST_SUITE_P(Readers, HeldWrite, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "reader" : "no_reader"; });

// ---------------------------------------------------------------------------------------------
// Each transition starts from one state: called out of turn, it refuses and changes nothing.
TEST(Transitions, RefuseToStartFromAnyOtherState) {
  const std::string text = "text";
  struct {
    const char* what;
    Bulletin::State state;
    void (*step)(Bulletin&, const std::string&);
  } cases[] = {
      {"ready before written", Bulletin::State::Planned,
       [](Bulletin& b, const std::string& t) { ready(b, t); }},
      {"place before readied", Bulletin::State::Written,
       [](Bulletin& b, const std::string& t) { place(b, t); }},
      {"settle before placed", Bulletin::State::Readied,
       [](Bulletin& b, const std::string&) { settle(b); }},
      {"write once written", Bulletin::State::Written,
       [](Bulletin& b, const std::string& t) { writeText(b, {}, t); }},
  };
  for (const auto& c : cases) {
    Bulletin bulletin;
    bulletin.state = c.state;
    wktally_test::expectFailure([&] { c.step(bulletin, text); }, Unprintable, Step::Unknown,
                                c.what);
    EXPECT_EQ(bulletin.state, c.state) << c.what;
  }
}

}  // namespace
}  // namespace wktally
