/*
 * Checks how a system error number becomes a message, and how a Failure is then worded twice: as
 * the report line, and as the line for standard error with path and reason. Failures are built
 * directly or thrown by failErrno and fail, so no real file has to go wrong.
 */
#include "run/failure.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/unit.h"

namespace wktally {
namespace {

using wktally_test::expectFailure;

// The whole table, written out: every system error the report names, and a few it does not.
TEST(Failure, SystemErrorsReadAsTheReportsMessages) {
  // The messages are spelled out instead of using the constants of failure.h, so rewording a
  // constant fails here too.
  const struct {
    int err;
    const char* message;
  } cases[] = {
      {ENOENT, "Path not found"},
      {ENOTDIR, "Path not found"},
      {ELOOP, "Path not found"},
      {EACCES, "Path/File access error"},
      {EPERM, "Path/File access error"},
      {EISDIR, "Path/File access error"},
      {EBADF, "Path/File access error"},
      {EROFS, "Permission denied"},
      {ETXTBSY, "Permission denied"},
      {EAGAIN, "Permission denied"},
      {ENOLCK, "Permission denied"},
      {ENAMETOOLONG, "Bad file name"},
      {EINVAL, "Bad file name"},
      {EILSEQ, "Bad file name"},
      {EMFILE, "Too many files"},
      {ENFILE, "Too many files"},
      {ENOSPC, "Disk full"},
      {EFBIG, "Disk full"},
      {EDQUOT, "Disk full"},
      {ENOMEDIUM, "Disk not ready"},
      {ENXIO, "Disk not ready"},
      {ENODEV, "Disk not ready"},
      {EMEDIUMTYPE, "Disk-media error"},
      {EIO, "Device I/O error"},
      {EPROTO, "Unprintable error"},
      {EEXIST, "Unprintable error"},
      {0, "Unprintable error"},
      {-1, "Unprintable error"},
  };
  // EXPECT_STREQ compares the text, not the pointers; the number printed tells which row failed.
  for (const auto& c : cases) EXPECT_STREQ(errnoMessage(c.err), c.message) << c.err;
}

TEST(Failure, ReportLineNamesMessageModuleAndStep) {
  // Step 0x00030004 splits into 0003 and 0004; path "x" and reason "y" must not show.
  EXPECT_EQ(reportLine({DiskFull, Step::WriteBulletin, "x", "y"}),
            "Disk full in module WKTALLY1 at address 0003:0004");
  EXPECT_EQ(reportLine({BadFileName, Step::Unknown, "", ""}),
            "Bad file name in module WKTALLY1 at address 0000:FFFF");
}

TEST(Failure, ErrorLineNamesPathReasonAndAddress) {
  try {
    // EROFS yields two wordings: "Permission denied" as the message, the system's own text as the
    // reason.
    failErrno(EROFS, Step::WriteTally, "wktally.dat");
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.message, PermissionDenied);
    EXPECT_EQ(failure.step, Step::WriteTally);
    EXPECT_EQ(errorLine(failure), "wktally: wktally.dat: Read-only file system (0001:0004)\n");
  }
  try {
    // With an empty path its colon goes too, and the reason given replaces the default,
    // "Overflow".
    fail(Overflow, Step::ScaleBar, "", "bar cannot be scaled");
  } catch (const Failure& failure) {
    EXPECT_EQ(errorLine(failure), "wktally: bar cannot be scaled (0003:0002)\n");
  }
}

}  // namespace
}  // namespace wktally
