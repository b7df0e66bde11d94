/*
 * Checks path matching against real entries, by the text returned or the failure thrown. Each test
 * creates its ScratchDir first, because that changes the working directory the relative names
 * depend on. The object must live until the test's last lookup.
 */
#include "tally/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "run/expect_failure.h"
#include "tally/scratch_dir.h"

namespace wktally {
namespace {

TEST(Names, ComponentsMatchWithoutRegardToCase) {
  const ScratchDir dir;
  mkdir("Text", 0755);
  mkdir("Text/Sub", 0755);
  writeFile("Text/Sub/weekly.ans", "");
  writeFile("WKTALLY.DAT", "");
  const struct {
    const char* given;
    const char* found;
  } cases[] = {
      {"TEXT/SUB/WEEKLY.ANS", "Text/Sub/weekly.ans"},    // every part matched by case
      {"text/sub/NEW.ANS", "Text/Sub/NEW.ANS"},          // a missing file keeps the name given
      {"wktally.dat", "WKTALLY.DAT"},                    // an old upper-case tally file
      {"./TEXT//sub/../SUB/x", "./Text//Sub/../Sub/x"},  // dots and doubled slashes pass through
  };
  for (const auto& c : cases) EXPECT_EQ(matchPath(c.given, Step::OpenTally), c.found);

  const std::string absolute = dir.path + "/TEXT/sub";
  EXPECT_EQ(matchPath(absolute, Step::OpenTally), dir.path + "/Text/Sub");
}

TEST(Names, ExactNameWinsThenFirstInByteOrder) {
  const ScratchDir dir;
  for (const char* name : {"weekly.asc", "WEEKLY.ASC", "Weekly.asc"}) writeFile(name, "");
  EXPECT_EQ(matchPath("Weekly.asc", Step::CheckBulletin), "Weekly.asc");
  // Neither exact name exists here; upper-case letters have lower byte values, so WEEKLY.ASC sorts
  // before both Weekly.asc and weekly.asc.
  EXPECT_EQ(matchPath("weekly.ASC", Step::CheckBulletin), "WEEKLY.ASC");
}

TEST(Names, MissingDirectoryIsPathNotFound) {
  const ScratchDir dir;
  writeFile("plain", "");
  // nodir is itself missing, while plain exists and the lookup beneath it fails because it is no
  // directory.
  for (const char* given : {"nodir/WEEKLY.ANS", "plain/WEEKLY.ANS"}) {
    expectFailure([&] { matchPath(given, Step::CheckBulletin); }, PathNotFound, Step::CheckBulletin,
                  given);
  }
}

}  // namespace
}  // namespace wktally
