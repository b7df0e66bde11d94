// Unit tests of the walk in scratch directories: components matched ignoring case and link targets
// exactly, the exact name before byte order, and what leads nowhere.
#include "files/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/unit.h"

namespace wktally {
namespace {

using wktally_test::expectFailure;
using wktally_test::TempDir;
using wktally_test::write_bytes;
namespace fs = std::filesystem;

TEST(Walk, ComponentsMatchWithoutRegardToCaseLinkTargetsExactly) {
  const TempDir dir(TempDir::Enter::yes);
  fs::create_directories("Text/Sub");
  fs::create_directories("elsewhere/Deep");
  write_bytes("Text/Sub/weekly.ans", "");
  write_bytes("WKTALLY.DAT", "");
  write_bytes("elsewhere/Deep/board.ans", "");
  fs::create_symlink("../../elsewhere/Deep/board.ans", "Text/Sub/LINK.ANS");
  fs::create_symlink("../elsewhere", "Text/far");
  const struct {
    const char* given;
    const char* shown;  // the path failures name
    bool exists;
  } cases[] = {
      {"TEXT/SUB/WEEKLY.ANS", "Text/Sub/weekly.ans", true},  // every part matched by case
      {"text/sub/NEW.ANS", "Text/Sub/NEW.ANS", false},       // a missing file keeps the name given
      {"wktally.dat", "WKTALLY.DAT", true},                  // an old upper-case tally file
      {"./TEXT//sub/../SUB/x", "./Text/Sub/../Sub/x", false},  // dots pass, doubled slashes go
      // A relative link read from its own directory; its target's parts are matched exactly.
      {"text/sub/link.ans", "Text/Sub/../../elsewhere/Deep/board.ans", true},
      {"text/FAR/DEEP/BOARD.ANS", "Text/../elsewhere/Deep/board.ans", true},
  };
  for (const auto& c : cases) {
    const Walked at = walkPath(c.given, Step::OpenTally);
    EXPECT_EQ(shownPath(at), c.shown) << c.given;
    EXPECT_EQ(at.exists, c.exists) << c.given;
  }
  const Walked absolute = walkPath(dir.path() + "/TEXT/sub/weekly.ANS", Step::OpenTally);
  EXPECT_EQ(shownPath(absolute), dir.path() + "/Text/Sub/weekly.ans");
}

TEST(Walk, ExactNameWinsThenFirstInByteOrder) {
  const TempDir dir(TempDir::Enter::yes);
  for (const char* name : {"weekly.asc", "WEEKLY.ASC", "Weekly.asc"}) write_bytes(name, "");
  EXPECT_EQ(walkPath("Weekly.asc", Step::CheckBulletin).name, "Weekly.asc");
  EXPECT_EQ(walkPath("weekly.ASC", Step::CheckBulletin).name, "WEEKLY.ASC");
}

TEST(Walk, WhatLeadsNowhereIsPathNotFound) {
  const TempDir dir(TempDir::Enter::yes);
  write_bytes("plain", "");
  fs::create_symlink("loop", "loop");
  fs::create_symlink("missing/x", "dangling");
  // A link's target is matched exactly, never ignoring case, as the system reads links.
  fs::create_directories("text/sub");
  fs::create_symlink("Text", "link");
  fs::create_symlink("text/SUB", "deep");
  for (const char* given :
       {"nodir/WEEKLY.ANS", "plain/WEEKLY.ANS", "loop", "loop/x", "dangling/WEEKLY.ANS", "dangling",
        "link/WEEKLY.ANS", "deep/WEEKLY.ANS"}) {
    expectFailure([&] { walkPath(given, Step::CheckBulletin); }, PathNotFound, Step::CheckBulletin,
                  given);
  }
}

}  // namespace
}  // namespace wktally
