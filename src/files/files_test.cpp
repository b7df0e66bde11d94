// Unit tests of the shared file work: the run as the effective user, whole reads and writes, and
// the descriptor's ownership.
#include "files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "support/unit.h"

namespace wktally {
namespace {

using wktally_test::read_bytes;
using wktally_test::TempDir;
using wktally_test::write_bytes;

// The shared-directory rule (its cases are in trust_test.cpp) as the run applies it: for the
// effective user ID.
TEST(Trust, TheRunIsTheEffectiveUser) {
  const uid_t self = geteuid(), owner = self + 1, other = self + 2;
  struct stat dir {};
  dir.st_mode = S_IFDIR | 01777;
  dir.st_uid = owner;
  EXPECT_TRUE(trustedEntry(dir, self));
  EXPECT_TRUE(trustedEntry(dir, owner));
  EXPECT_FALSE(trustedEntry(dir, other));
}

// Reads until the bytes asked for are had or the file ends, from an offset or (a pipe) where the
// file stands; a failed read gives the system's error and what was read before it.
TEST(WholeReads, ReadUntilAllOrTheEndAndSayWhy) {
  const TempDir dir(TempDir::Enter::yes);
  write_bytes("file", "0123456789");
  const struct {
    const char* what;
    int flags;
    std::size_t size;
    off_t offset;
    int err;
    std::string bytes;
  } cases[] = {
      {"all of it", O_RDONLY, 10, 0, 0, "0123456789"},
      {"from an offset", O_RDONLY, 4, 3, 0, "3456"},
      {"past the end: what there is", O_RDONLY, 38, 6, 0, "6789"},
      {"at the end: nothing", O_RDONLY, 4, 10, 0, ""},
      {"open for writing only", O_WRONLY, 4, 0, EBADF, ""},
  };
  for (const auto& c : cases) {
    const FileHandle file(open("file", c.flags | O_CLOEXEC));
    ASSERT_GE(file.fd, 0) << c.what;
    std::string buffer(c.size, '\0');
    std::size_t got = 99;
    EXPECT_EQ(readFully(file.fd, buffer.data(), c.size, c.offset, &got), c.err) << c.what;
    EXPECT_EQ(buffer.substr(0, got), c.bytes) << c.what;
  }
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const FileHandle reader(ends[0]), writer(ends[1]);
  ASSERT_EQ(write(writer.fd, "abc", 3), 3);
  char buffer[8] = {};
  std::size_t got = 0;
  EXPECT_EQ(readFully(reader.fd, buffer, 2, AtFileOffset, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "ab");
}

// Writes all the bytes at an offset or (a pipe) where the file stands; what the system refuses
// comes back as its error, with how much was written before it: a full device, a file-size limit
// part way (SIGXFSZ ignored, as the run has it), a file open for reading only.
TEST(WholeWrites, WriteAllOrSayWhyAndHowFar) {
  const TempDir dir(TempDir::Enter::yes);
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  const struct {
    const char* what;
    const char* path;
    int flags;
    off_t offset;
    const char* text;
    rlim_t limit;
    int err;
    std::size_t put;
    const char* after;  // the file's bytes afterwards, for the file here
  } cases[] = {
      {"over a file, from an offset", "file", O_WRONLY, 2, "abcdef", RLIM_INFINITY, 0, 6,
       "ababcdef"},
      {"where the file stands", "file", O_WRONLY | O_APPEND, AtFileOffset, "abcdef", RLIM_INFINITY,
       0, 6, "abcdefghabcdef"},
      {"past a file-size limit", "file", O_WRONLY, 0, "0123456789", 4, EFBIG, 4, "0123efgh"},
      {"onto a full device", "/dev/full", O_WRONLY, AtFileOffset, "x", RLIM_INFINITY, ENOSPC, 0,
       nullptr},
      {"open for reading only", "file", O_RDONLY, 0, "x", RLIM_INFINITY, EBADF, 0, "abcdefgh"},
  };
  for (const auto& c : cases) {
    write_bytes("file", "abcdefgh");
    const FileHandle file(open(c.path, c.flags | O_CLOEXEC));
    ASSERT_GE(file.fd, 0) << c.what;
    const struct rlimit limit = {c.limit, before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0) << c.what;
    std::size_t put = 99;
    const int err = writeFully(file.fd, c.text, std::strlen(c.text), c.offset, &put);
    setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_EQ(err, c.err) << c.what;
    EXPECT_EQ(put, c.put) << c.what;
    if (c.after != nullptr) {
      EXPECT_EQ(read_bytes("file"), c.after) << c.what;
    }
  }
  std::signal(SIGXFSZ, previous);
  // The throwing form names the step and the file, and the limit as such.
  const FileHandle full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  try {
    writeFully(full.fd, "x", 1, AtFileOffset, Step::WriteBulletin, "B.ANS");
    ADD_FAILURE() << "no failure onto a full device";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.message, DiskFull);
    EXPECT_EQ(failure.step, Step::WriteBulletin);
    EXPECT_EQ(failure.path, "B.ANS");
  }
}

// reset() closes what the handle held and holds the new descriptor, also the -1 of a failed open.
TEST(Handles, ResetClosesTheOldAndHoldsTheNew) {
  FileHandle handle(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int old = handle.fd;
  ASSERT_GE(old, 0);
  handle.reset(open("/nonexistent/file", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(handle.fd, -1);
  EXPECT_EQ(fcntl(old, F_GETFD), -1) << "the old descriptor stays open";
  handle.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_GE(handle.fd, 0);
}

}  // namespace
}  // namespace wktally
