// Runs the built wktally binary for behaviours a board sees only in its corners: bulletins the run
// must refuse (read-only, FIFOs, sockets), long link chains and long names, bulletins rewritten in
// place (set-ID bits, a hand-over the system refuses), the console stalled or on two terminals,
// words that are no request, texts cut short, a lease let go, a tally whose file system cannot
// lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/lease.h"
#include "support/program.h"

namespace {

using namespace wktally_test;
using Clock = std::chrono::steady_clock;

const std::string kOldAnsi = "old ansi\r\n";
const std::string kOldPlain = "old ascii\r\n";

// Both old bulletins in `dir`, WEEKLY.ANS and WEEKLY.ASC, with `mode`.
void old_bulletins(const TempDir& dir, mode_t mode = 0644) {
  write_bytes(dir / "WEEKLY.ANS", kOldAnsi, mode);
  write_bytes(dir / "WEEKLY.ASC", kOldPlain, mode);
}

// The tally holds exactly one call, today's, and was never reset.
void expect_one_call(const TempDir& dir) {
  EXPECT_TRUE(same_bytes(read_bytes(dir / "wktally.dat"), record("", only_today(1))));
}

// ---------------------------------------------------------------------------------------------
// The board user's own bulletin without its write bit, in a directory the user may write: the
// system would let a new file be renamed over it, but the run refuses it, as the board's own
// "read-only" says, before it replaces either bulletin. Run as nobody on nobody's files (as
// root), or as the test's own user.

struct ReadOnlyCase {
  const char* name;
  const char* file;  // the bulletin without its write bit
  mode_t mode;
};
void PrintTo(const ReadOnlyCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadOnlyOwnBulletin : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyOwnBulletin, IsRefusedAndNeitherIsReplaced) {
  const ReadOnlyCase& c = GetParam();
  TempDir bin, dir;
  RunOptions options;
  if (geteuid() == 0) {
    const std::string why = as_nobody(bin, options);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  const Ids runner = geteuid() == 0 ? ids_of("nobody").value_or(Ids{}) : Ids{geteuid(), getegid()};
  old_bulletins(dir);
  chmod((dir / c.file).c_str(), c.mode);
  for (const std::string& path : {dir.path(), dir / "WEEKLY.ANS", dir / "WEEKLY.ASC"})
    ASSERT_EQ(lchown(path.c_str(), runner.uid, runner.gid), 0) << path;
  const struct stat ansi = status_of(dir / "WEEKLY.ANS"), plain = status_of(dir / "WEEKLY.ASC");

  const Result r = run({"weekly"}, dir.path(), options);

  expect_fatal(r, "Path/File access error", "0003:0001");
  expect_one_call(dir);
  EXPECT_TRUE(same_bytes(read_bytes(dir / "WEEKLY.ANS"), kOldAnsi));
  EXPECT_TRUE(same_bytes(read_bytes(dir / "WEEKLY.ASC"), kOldPlain));
  EXPECT_EQ(status_of(dir / "WEEKLY.ANS").st_ino, ansi.st_ino);
  EXPECT_EQ(status_of(dir / "WEEKLY.ASC").st_ino, plain.st_ino);
  EXPECT_EQ(mode_of(dir / c.file), c.mode);
  EXPECT_FALSE(has_temp_file(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadOnlyOwnBulletin,
                         ::testing::Values(ReadOnlyCase{"ansi_0444", "WEEKLY.ANS", 0444},
                                           ReadOnlyCase{"plain_0444", "WEEKLY.ASC", 0444},
                                           ReadOnlyCase{"plain_0500", "WEEKLY.ASC", 0500}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// A FIFO or a socket where a bulletin goes: not a regular file, so refused once the call is
// counted, and left where it is; the other bulletin stays as it was.

struct SpecialCase {
  const char* name;
  const char* file;  // the bulletin that is no regular file
  bool socket;       // a listening socket; else a FIFO nobody reads
};
void PrintTo(const SpecialCase& c, std::ostream* os) {
  *os << c.name;
}

class SpecialFileAsBulletin : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialFileAsBulletin, IsRefusedAndLeftInPlace) {
  const SpecialCase& c = GetParam();
  TempDir dir;
  const bool special_is_ansi = std::string(c.file) == "WEEKLY.ANS";
  const std::string other = special_is_ansi ? "WEEKLY.ASC" : "WEEKLY.ANS";
  const std::string other_bytes = special_is_ansi ? kOldPlain : kOldAnsi;
  write_bytes(dir / other, other_bytes);
  const std::string path = dir / c.file;
  int sock = -1;
  if (c.socket) {
    sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(sock, 1), 0);
  } else {
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
  }
  const struct stat before = status_of(path);

  const Result r = run({"weekly"}, dir.path());

  EXPECT_NE(r.code, -1) << "the run never ended";
  expect_fatal(r, "Path/File access error", "0003:0001");
  expect_one_call(dir);
  const struct stat after = status_of(path);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_TRUE(same_bytes(read_bytes(dir / other), other_bytes));
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
  if (sock >= 0) close(sock);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialFileAsBulletin,
                         ::testing::Values(SpecialCase{"fifo_as_ansi", "WEEKLY.ANS", false},
                                           SpecialCase{"fifo_as_plain", "WEEKLY.ASC", false},
                                           SpecialCase{"socket_as_ansi", "WEEKLY.ANS", true},
                                           SpecialCase{"socket_as_plain", "WEEKLY.ASC", true}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// Links and names at their limits. A chain of links is followed as far as the kernel would
// follow one (40 links), and no further; a name so long that the new file's prefix does not fit
// in a name is rewritten in place instead (or created through its link), which is no failure.

struct ChainCase {
  const char* name;
  int links;  // from the bulletin's name to its file, the name itself the first
  bool followed;
};
void PrintTo(const ChainCase& c, std::ostream* os) {
  *os << c.name;
}

class LinkChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(LinkChain, IsFollowedUpToFortyLinks) {
  const ChainCase& c = GetParam();
  TempDir dir;
  for (const std::string ext : {"ANS", "ASC"}) {
    write_bytes(dir / ("board." + ext), "old bulletin\r\n");
    // WEEKLY.ext -> hop1.ext -> ... -> hop(N-1).ext -> board.ext: N links.
    for (int i = 1; i < c.links; ++i) {
      const std::string to =
          i + 1 < c.links ? "hop" + std::to_string(i + 1) + "." + ext : "board." + ext;
      fs::create_symlink(to, dir / ("hop" + std::to_string(i) + "." + ext));
    }
    fs::create_symlink(c.links > 1 ? "hop1." + ext : "board." + ext, dir / ("WEEKLY." + ext));
  }

  const Result r = run({"weekly"}, dir.path());

  expect_one_call(dir);
  if (c.followed) {
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(same_bytes(r.out, kCountingOut));
    expect_bulletins(dir / "board.ANS", dir / "board.ASC", record("", only_today(1)));
  } else {
    expect_fatal(r, "Path not found", "0003:0001");
    EXPECT_TRUE(same_bytes(read_bytes(dir / "board.ANS"), "old bulletin\r\n"));
    EXPECT_TRUE(same_bytes(read_bytes(dir / "board.ASC"), "old bulletin\r\n"));
  }
  EXPECT_TRUE(S_ISLNK(status_of(dir / "WEEKLY.ANS").st_mode));
  // The links, the two files and the tally, and no new file left (the tree cannot be walked: a
  // chain of 41 links is too long for the system itself).
  EXPECT_EQ(entries(dir.path()).size(), static_cast<size_t>(2 * c.links + 3));
}

INSTANTIATE_TEST_SUITE_P(Chains, LinkChain,
                         ::testing::Values(ChainCase{"nine_links", 9, true},
                                           ChainCase{"forty_links", 40, true},
                                           ChainCase{"forty_one_links", 41, false}),
                         case_name);

struct LongNameCase {
  const char* name;
  size_t length;  // of the file name the links lead to
  bool exists;    // the file is there; else the links dangle and the run creates it
};
void PrintTo(const LongNameCase& c, std::ostream* os) {
  *os << c.name;
}

class NameTooLongForTheNewFile : public ::testing::TestWithParam<LongNameCase> {};

TEST_P(NameTooLongForTheNewFile, IsWrittenInPlace) {
  const LongNameCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> files;
  for (const char letter : {'a', 'p'}) {
    const std::string file(c.length, letter);
    files.push_back(file);
    if (c.exists) write_bytes(dir / file, "old bulletin\r\n", 0640);
  }
  fs::create_symlink(files[0], dir / "WEEKLY.ANS");
  fs::create_symlink(files[1], dir / "WEEKLY.ASC");
  const ino_t ansi_before = c.exists ? status_of(dir / files[0]).st_ino : 0;

  const Result r = run({"weekly"}, dir.path());

  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  expect_one_call(dir);
  expect_bulletins(dir / files[0], dir / files[1], record("", only_today(1)));
  if (c.exists) {
    EXPECT_EQ(status_of(dir / files[0]).st_ino, ansi_before) << "not rewritten in place";
    EXPECT_EQ(mode_of(dir / files[0]), 0640u);
  }
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC", files[0], files[1]}));
}

INSTANTIATE_TEST_SUITE_P(Names, NameTooLongForTheNewFile,
                         ::testing::Values(LongNameCase{"existing_255", 255, true},
                                           LongNameCase{"existing_240", 240, true},
                                           LongNameCase{"missing_250", 250, false}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// Bulletins rewritten in place (another name links to them, or they carry an extended attribute):
// a run as root, whose writes keep set-ID bits, drops them itself.

struct InPlaceBitsCase {
  const char* name;
  mode_t mode;
  bool hard_link;  // else an extended attribute keeps the file in place
};
void PrintTo(const InPlaceBitsCase& c, std::ostream* os) {
  *os << c.name;
}

class InPlaceSpecialBits : public ::testing::TestWithParam<InPlaceBitsCase> {};

TEST_P(InPlaceSpecialBits, AreDroppedByRoot) {
  const InPlaceBitsCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "a write by anyone but root drops the bits by itself";
  TempDir dir;
  old_bulletins(dir, c.mode);
  for (const std::string ext : {"ANS", "ASC"}) {
    const std::string path = dir / ("WEEKLY." + ext);
    if (c.hard_link) {
      fs::create_hard_link(path, dir / ("show." + ext));
    } else if (setxattr(path.c_str(), "user.board", "1", 1, 0) != 0) {
      GTEST_SKIP() << "no extended attributes here: " << std::strerror(errno);
    }
  }
  ASSERT_EQ(mode_of(dir / "WEEKLY.ANS"), c.mode);
  const ino_t ansi = status_of(dir / "WEEKLY.ANS").st_ino;

  const Result r = run({"weekly"}, dir.path());

  EXPECT_EQ(r.code, 0);
  expect_one_call(dir);
  expect_bulletins(dir / "WEEKLY.ANS", dir / "WEEKLY.ASC", record("", only_today(1)));
  EXPECT_EQ(status_of(dir / "WEEKLY.ANS").st_ino, ansi) << "not rewritten in place";
  EXPECT_EQ(mode_of(dir / "WEEKLY.ANS"), c.mode & 0777);
  EXPECT_EQ(mode_of(dir / "WEEKLY.ASC"), c.mode & 0777);
  if (c.hard_link) {
    expect_bulletins(dir / "show.ANS", dir / "show.ASC", record("", only_today(1)));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, InPlaceSpecialBits,
                         ::testing::Values(InPlaceBitsCase{"linked_4755", 04755, true},
                                           InPlaceBitsCase{"linked_2775", 02775, true},
                                           InPlaceBitsCase{"linked_1644", 01644, true},
                                           InPlaceBitsCase{"attribute_6755", 06755, false}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// The board user's own bulletin whose group is one the user is not in: a new file cannot be
// handed that group, so it is given up and the old file rewritten in place, and the bulletin never
// turns up with the wrong group.

struct RefusedCase {
  const char* name;
  mode_t mode;
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedHandOver : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedHandOver, RewritesTheOldFileInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give nobody's bulletins another group";
  const Users users;
  if (!users.why.empty()) GTEST_SKIP() << users.why;
  const Ids nobody = users.nobody, daemon = users.daemon;
  TempDir bin, dir;
  RunOptions options;
  const std::string why = as_nobody(bin, options);
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(chown(dir.path().c_str(), nobody.uid, nobody.gid), 0);
  old_bulletins(dir, GetParam().mode);
  std::vector<ino_t> before;
  for (const char* file : {"WEEKLY.ANS", "WEEKLY.ASC"}) {
    ASSERT_EQ(chown((dir / file).c_str(), nobody.uid, daemon.gid), 0);
    ASSERT_EQ(chmod((dir / file).c_str(), GetParam().mode), 0);
    before.push_back(status_of(dir / file).st_ino);
  }

  const Result r = run({"weekly"}, dir.path(), options);

  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  expect_bulletins(dir / "WEEKLY.ANS", dir / "WEEKLY.ASC", read_bytes(dir / "wktally.dat"));
  size_t i = 0;
  for (const char* file : {"WEEKLY.ANS", "WEEKLY.ASC"}) {
    const struct stat st = status_of(dir / file);
    EXPECT_EQ(st.st_ino, before[i++]) << file << ": renamed over, not rewritten in place";
    EXPECT_EQ(st.st_uid, nobody.uid) << file;
    EXPECT_EQ(st.st_gid, daemon.gid) << file;
    EXPECT_EQ(st.st_mode & 07777, GetParam().mode) << file;
  }
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, RefusedHandOver,
                         ::testing::Values(RefusedCase{"mode_0664", 0664},
                                           RefusedCase{"mode_0640", 0640}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// The console that does not take its output: a pipe nobody reads, a terminal whose output is
// stopped (Ctrl-S). The run waits for room a fifth of a second in all, however many writes find
// none, and so ends within its one-second pause and that fifth (a failing run, which does not
// pause, within the fifth alone). The bounds leave a loaded machine 0.4 s. A longer wait fails
// every case; a wait of its own for each write fails the failing run on two stopped terminals,
// which writes four times (the terminal taken, the banner, standard error's line, the terminal
// put back): 0.8 s.

constexpr double kPause = 18 / 18.2;  // the pause: 18 ticks of the 18.2 Hz timer
constexpr double kConsoleWait = 0.2;
constexpr double kRoom = 0.4;

// A pseudo-terminal that the test holds open on both sides.
struct Terminal {
  int master = -1;
  int slave = -1;
  std::string name;

  Terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char buf[128] = "";
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, buf, sizeof buf) != 0)
      return;
    name = buf;
    slave = open(buf, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Terminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return slave >= 0; }

  // What the terminal shows now, as far as it can be read without waiting.
  std::string shown() const {
    std::string got;
    char buf[4096];
    for (;;) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) break;
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

// Fills the pipe whose writing end is `fd` without waiting, then hands it back blocking.
void fill_pipe(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string filler(4096, 'x');
  while (write(fd, filler.data(), filler.size()) > 0) {
  }
  fcntl(fd, F_SETFL, flags);
}

enum class Stall { kFullPipe, kStoppedTerminal, kStoppedTerminals };
struct StallCase {
  const char* name;
  Stall stall;
  bool failing;  // the run fails (a bad name) once the call is counted, and does not pause
};
void PrintTo(const StallCase& c, std::ostream* os) {
  *os << c.name;
}

class StalledConsole : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledConsole, CostsTheRunAFifthOfASecondInAll) {
  const StallCase& c = GetParam();
  TempDir dir;
  const std::string base = c.failing ? "bad*name" : "weekly";
  const Terminal screen, errors;
  int pipe_fds[2] = {-1, -1};
  Child child;
  const Clock::time_point began = Clock::now();
  if (c.stall == Stall::kFullPipe) {
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    fill_pipe(pipe_fds[1]);
    const int out = pipe_fds[1];
    RunOptions options;
    options.before_exec = [out] {
      dup2(out, 1);
      dup2(out, 2);
    };
    child = start({base}, dir.path(), options);
    close(pipe_fds[1]);
  } else {
    ASSERT_TRUE(screen.ok() && errors.ok());
    ASSERT_EQ(tcflow(screen.slave, TCOOFF), 0);
    if (c.stall == Stall::kStoppedTerminals) {
      ASSERT_EQ(tcflow(errors.slave, TCOOFF), 0);
    }
    const std::string err_tty = c.stall == Stall::kStoppedTerminals ? errors.name : screen.name;
    const std::string out_tty = screen.name;
    RunOptions options;
    // The run leads a session whose controlling terminal is the screen, in its foreground.
    options.before_exec = [out_tty, err_tty] {
      const int out = setsid() < 0 ? -1 : open(out_tty.c_str(), O_RDWR);
      const int err = open(err_tty.c_str(), O_RDWR | O_NOCTTY);
      if (out < 0 || err < 0 || ioctl(out, TIOCSCTTY, 0) != 0 || dup2(out, 1) < 0 ||
          dup2(err, 2) < 0)
        _exit(126);
      if (out > 2) close(out);
      if (err > 2) close(err);
    };
    child = start({base}, dir.path(), options);
  }
  const Result r = finish(child, 20);
  const double seconds = seconds_since(began);
  if (pipe_fds[0] >= 0) close(pipe_fds[0]);
  if (screen.ok()) tcflow(screen.slave, TCOON);
  if (errors.ok()) tcflow(errors.slave, TCOON);

  ASSERT_NE(r.code, -1) << "the run never ended";
  EXPECT_EQ(r.code, c.failing ? 1 : 0);
  expect_one_call(dir);
  const double least = (c.failing ? 0 : kPause) + kConsoleWait;
  EXPECT_GE(seconds, least - 0.05) << "the output did not stall (the run never waited for room)";
  EXPECT_LT(seconds, least + kRoom) << "the stalled console held the run";
}

INSTANTIATE_TEST_SUITE_P(Consoles, StalledConsole,
                         ::testing::Values(StallCase{"full_pipe_counting", Stall::kFullPipe, false},
                                           StallCase{"stopped_terminal_counting",
                                                     Stall::kStoppedTerminal, false},
                                           StallCase{"stopped_terminal_and_errors_failing",
                                                     Stall::kStoppedTerminals, true}),
                         case_name);

// Output given up once is given up for good: a pipe full when the banner is flushed, and read
// empty only while the run pauses, gets nothing after what it held, so that no later text shows
// without the banner.
TEST(StalledConsole, OutputGivenUpStaysGivenUp) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fill_pipe(fds[1]);
  const int out = fds[1];
  RunOptions options;
  options.before_exec = [out] { dup2(out, 1); };
  Child child = start({"weekly"}, dir.path(), options);
  close(fds[1]);
  // Once both bulletins are written the run is in its pause: empty the pipe then.
  for (int i = 0; i < 1000 && !fs::exists(dir / "WEEKLY.ASC"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  char buf[4096];
  while (read(fds[0], buf, sizeof buf) > 0) {
  }
  ASSERT_EQ(fcntl(fds[0], F_SETFL, 0), 0);
  child.out = fds[0];  // what the run writes from now on

  const Result r = finish(child, 20);

  EXPECT_EQ(r.code, 0);
  expect_one_call(dir);
  EXPECT_TRUE(same_bytes(r.out, "")) << "text shown after the banner was given up";
}

// Standard error's line for a link to a path of 4,080 bytes, onto a pipe of one page nobody reads:
// the line names the first directory missing on the way (a path it names is never longer than 256
// bytes, cut in the middle), so it fits in one write the pipe takes whole, and the run never blocks
// in it.
TEST(StalledConsole, LongPathOntoAOnePagePipeArrivesCutAndWhole) {
  TempDir dir;
  // An existing tally: a run that starts one says so on standard error, which is checked here.
  write_bytes(dir / "wktally.dat", "");
  // A link to a directory path of 4,080 bytes that does not exist: the failure names it.
  std::string missing;
  while (missing.size() < 4080) missing += "/" + std::string(200, 'd');
  missing.resize(4080);
  fs::create_symlink(missing + "/board.ans", dir / "WEEKLY.ANS");
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  const int err = fds[1];
  RunOptions options;
  options.before_exec = [err] { dup2(err, 2); };
  const Clock::time_point began = Clock::now();
  Child child = start({"weekly"}, dir.path(), options);
  close(fds[1]);

  const Result r = finish(child, 10);

  ASSERT_NE(r.code, -1) << "the run blocked writing to standard error";
  EXPECT_LT(seconds_since(began), kConsoleWait + kRoom);
  expect_fatal(r, "Path not found", "0003:0001");
  std::string got;
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  char buf[8192];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  const std::string tail = ": No such file or directory (0003:0001)\n";
  ASSERT_LE(got.size(), static_cast<size_t>(PIPE_BUF));
  EXPECT_EQ(got.rfind("wktally: " + missing.substr(0, 100), 0), 0u) << got;
  ASSERT_GE(got.size(), tail.size());
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got;
}

// ---------------------------------------------------------------------------------------------
// Standard error on another terminal than the console's (a second window, a log console): the
// line for it shows there, whatever standard output is.

struct ErrorsCase {
  const char* name;
  bool screen_is_terminal;  // else standard output is a pipe
};
void PrintTo(const ErrorsCase& c, std::ostream* os) {
  *os << c.name;
}

class ErrorsOnAnotherTerminal : public ::testing::TestWithParam<ErrorsCase> {};

TEST_P(ErrorsOnAnotherTerminal, GetTheirLine) {
  TempDir dir;
  // An existing tally: a run that starts one says so on standard error, which is checked here.
  write_bytes(dir / "wktally.dat", "");
  const Terminal errors;
  ASSERT_TRUE(errors.ok());
  const std::string err_tty = errors.name;
  RunOptions options;
  // Standard input /dev/null, so that the failure waits for no key.
  options.before_exec = [err_tty] {
    const int in = open("/dev/null", O_RDONLY);
    const int err = open(err_tty.c_str(), O_RDWR | O_NOCTTY);
    if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(err, 2) < 0) _exit(126);
  };
  Result r;
  if (GetParam().screen_is_terminal) {
    TerminalChild child = start_on_terminal({"bad*name"}, dir.path(), options);
    ASSERT_GE(child.child.pid, 0);
    r = finish(child.child, 20);
    EXPECT_NE(r.out.find("Bad file name in module WKTALLY1 at address 0003:0001"),
              std::string::npos)
        << escaped(r.out);
  } else {
    r = run({"bad*name"}, dir.path(), options);
    expect_fatal(r, "Bad file name", "0003:0001");
  }

  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(errors.shown(), "wktally: bad*name: Bad file name (0003:0001)\r\n");
}

INSTANTIATE_TEST_SUITE_P(Screens, ErrorsOnAnotherTerminal,
                         ::testing::Values(ErrorsCase{"console_a_terminal", true},
                                           ErrorsCase{"console_a_pipe", false}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// A base that begins with '-' is written "./-NAME": the run counts a call and shows no text of a
// request (the options the program does not know are refused, tests/help_test.cpp).

struct BaseCase {
  const char* name;
  std::vector<std::string> args;
  const char* ansi;  // the bulletins' names the run makes
  const char* plain;
};
void PrintTo(const BaseCase& c, std::ostream* os) {
  *os << c.name;
}

class LooksLikeARequest : public ::testing::TestWithParam<BaseCase> {};

TEST_P(LooksLikeARequest, IsABasePath) {
  const BaseCase& c = GetParam();
  TempDir dir;
  // An existing tally: a run that starts one says so on standard error, which is checked here.
  write_bytes(dir / "wktally.dat", "");
  RunOptions options;
  options.keep_errors = true;  // standard error is checked too

  const Result r = run(c.args, dir.path(), options);

  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(same_bytes(r.out, kCountingOut));
  EXPECT_EQ(r.errors, "");
  expect_one_call(dir);
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"wktally.dat", c.ansi, c.plain}));
}

INSTANTIATE_TEST_SUITE_P(
    Words, LooksLikeARequest,
    ::testing::Values(
        BaseCase{"short_v", {"./-v"}, "-V.ANS", "-V.ASC"},
        BaseCase{"short_capital_v", {"./-V"}, "-V.ANS", "-V.ASC"},
        BaseCase{"capital_version", {"./--VERSION"}, "--VERSION.ANS", "--VERSION.ASC"},
        BaseCase{"help_and_more", {"./-h", "x"}, "-H X.ANS", "-H X.ASC"},
        BaseCase{"blank_before_help", {" ./--help"}, "--HELP.ANS", "--HELP.ASC"},
        BaseCase{"dash_inside", {"week-ly", "a -x"}, "WEEK-LY A -X.ANS", "WEEK-LY A -X.ASC"}),
    case_name);

// ---------------------------------------------------------------------------------------------
// The help or version text cut short by a file-size limit on the file it goes to: what fits is
// written, and the run says why the rest is missing and exits 1.

struct CutCase {
  const char* name;
  const char* word;
  rlim_t limit;
};
void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class TextCutShort : public ::testing::TestWithParam<CutCase> {};

TEST_P(TextCutShort, IsAWriteError) {
  const CutCase& c = GetParam();
  TempDir dir, out;
  const Result whole = run({c.word}, dir.path());
  ASSERT_EQ(whole.code, 0);
  ASSERT_GT(whole.out.size(), static_cast<size_t>(c.limit));
  RunOptions options;
  options.stdout_file = out / "text";
  options.file_size_limit = c.limit;
  options.keep_errors = true;

  const Result r = run({c.word}, dir.path(), options);

  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.errors, "wktally: write error: file size limit exceeded (ulimit -f)\n");
  EXPECT_TRUE(same_bytes(read_bytes(out / "text"), whole.out.substr(0, c.limit)));
  EXPECT_TRUE(entries(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Limits, TextCutShort,
                         ::testing::Values(CutCase{"help_after_100_bytes", "--help", 100},
                                           CutCase{"help_after_one_byte", "-h", 1},
                                           CutCase{"version_after_its_first_line", "--version",
                                                   12}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// A lease another program holds on the tally (a file server's), let go soon after the run asks
// for it: the run goes on within milliseconds of its release. A reset shows it: its record is in
// the file as soon as the run has the file open (the bound leaves a loaded machine 0.25 s).

TEST(LeaseLetGo, RunGoesOnWithinMilliseconds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hold a lease on the tally";
  TempDir dir;
  const std::string before = record("01-15-1994", kSome);
  write_bytes(dir / "wktally.dat", before);
  LeaseHolder holder(dir / "wktally.dat", std::chrono::milliseconds(20));
  const std::string held = holder.next();
  if (held != "L") GTEST_SKIP() << held;

  Child child = start({"RESET"}, dir.path());
  // The reset's record is in the file as soon as the run has it open: the time it shows there.
  long long written = 0;
  for (int i = 0; i < 5000 && written == 0; ++i) {
    if (read_bytes(dir / "wktally.dat") != before) {
      written =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const Result r = finish(child);
  const std::string asked = holder.next();
  const std::string released = holder.next();

  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(same_bytes(r.out, kBanner));
  ASSERT_NE(written, 0) << "the reset never reached the file";
  ASSERT_EQ(asked, "B") << "the holder was never asked to let go";
  ASSERT_FALSE(released.empty()) << "the holder never let go";
  const double late = static_cast<double>(written - std::stoll(released)) / 1e9;
  EXPECT_LT(late, 0.25) << "the run went on " << late << " s after the lease was let go";
}

// ---------------------------------------------------------------------------------------------
// A tally on a file system that cannot lock says so in its own words. The lock's refusal is
// made by strace, as such a file system gives it (EINVAL).

TEST(LockRefusedByTheFileSystem, HasItsOwnMessage) {
  const std::string strace = usable_strace();
  if (strace.empty()) GTEST_SKIP() << "strace missing or may not trace here";
  const std::string before = record("01-15-1994", kSome);
  // Which of the run's fcntl calls is the tally's lock, from a traced run in a directory like it.
  int lockCall = 0;
  {
    TempDir trial;
    write_bytes(trial / "wktally.dat", before);
    const std::string trace = trial / "fcntl.trace";
    RunOptions quiet;
    quiet.binary = strace;
    const Result traced = finish(start(
        {"-qq", "-o", trace, "-e", "trace=fcntl", WKTALLY_BINARY, "weekly"}, trial.path(), quiet));
    ASSERT_EQ(traced.code, 0);
    std::istringstream calls(read_bytes(trace));
    int n = 0;
    for (std::string call; lockCall == 0 && std::getline(calls, call);) {
      ++n;
      if (call.find("F_OFD_SETLK") != std::string::npos) lockCall = n;
    }
    ASSERT_GT(lockCall, 0) << "no lock call traced";
  }
  TempDir dir;
  write_bytes(dir / "wktally.dat", before);
  RunOptions options;
  options.binary = strace;
  options.keep_errors = true;
  const std::string inject = "inject=fcntl:error=EINVAL:when=" + std::to_string(lockCall);
  const Result r =
      run({"-qq", "-o", "/dev/null", "-e", "trace=fcntl", "-e", inject, WKTALLY_BINARY, "weekly"},
          dir.path(), options);
  if (r.code == 1 && r.errors.find("wktally:") == std::string::npos)
    GTEST_SKIP() << "strace may not trace here: " << r.errors;

  EXPECT_TRUE(same_bytes(r.out, kBanner + fatal_text("Permission denied", "0001:0002")));
  EXPECT_EQ(r.errors, error_line(fs::canonical(dir.path()).string() + "/wktally.dat",
                                 "file system cannot lock it", "0001:0002"));
  EXPECT_TRUE(same_bytes(read_bytes(dir / "wktally.dat"), before));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"wktally.dat"});
}

}  // namespace
