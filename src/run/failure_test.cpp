// Unit tests of the fatal report's texts: system errors as its messages, the report line, and the
// line on standard error with what is not printable escaped.
#include "run/failure.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/unit.h"

namespace wktally {
namespace {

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

// The line is one line of printable text whatever the path and reason hold; the report line, on
// the console, keeps the message as it is.
TEST(Failure, ErrorLineEscapesWhatIsNotPrintable) {
  const std::string head(126, 'h'), tail(127, 't');
  const struct {
    const char* what;
    std::string path, shown;
  } cases[] = {
      {"newline", "a\nwktally: forged", "a\\012wktally: forged"},
      {"escape, OSC and bell", "\x1b]0;title\x07x", "\\033]0;title\\007x"},
      {"tab, DEL, backslash", "a\tb\x7f\\c", "a\\011b\\177\\\\c"},
      {"valid UTF-8 kept", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x93\x9e",
       "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x93\x9e"},
      {"stray, overlong, surrogate, cut short", "\xff\x80\xc0\xaf\xed\xa0\x80\xe2\x82",
       "\\377\\200\\300\\257\\355\\240\\200\\342\\202"},
      {"overlong three and four bytes", "\xe0\x80\x80\xf0\x80\x80\x80",
       "\\340\\200\\200\\360\\200\\200\\200"},
      {"C1 control in UTF-8",
       "\xc2\x9b"
       "2J",
       "\\302\\2332J"},
      {"256 bytes kept", std::string(256, 'p'), std::string(256, 'p')},
      {"longer cut in the middle", head + std::string(100, 'm') + tail, head + "..." + tail},
      {"cut never splits a character", std::string(125, 'h') + "\xc3\xbc" + std::string(200, 't'),
       std::string(125, 'h') + "..." + std::string(127, 't')},
  };
  for (const auto& c : cases) {
    const Failure failure{AccessError, Step::CheckBulletin, c.path, "why\r\n"};
    EXPECT_EQ(errorLine(failure), "wktally: " + c.shown + ": why\\015\\012 (0003:0001)\n")
        << c.what;
    EXPECT_EQ(reportLine(failure),
              "Path/File access error in module WKTALLY1 at address 0003:0001");
  }
}

// A notice is one printable line too.
TEST(Failure, NoticeLineIsOnePrintableLine) {
  EXPECT_EQ(noticeLine("new tally started in /srv/b\nb; go"),
            "wktally: new tally started in /srv/b\\012b; go\n");
}

}  // namespace
}  // namespace wktally
