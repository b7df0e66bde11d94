#include "run/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/unit.h"

namespace wktally {
namespace {

using wktally_test::expectFailure;
using wktally_test::TempDir;
using wktally_test::write_bytes;

TEST(Names, ComponentsMatchWithoutRegardToCase) {
  const TempDir dir(TempDir::Enter::yes);
  mkdir("Text", 0755);
  mkdir("Text/Sub", 0755);
  write_bytes("Text/Sub/weekly.ans", "");
  write_bytes("WKTALLY.DAT", "");
  const struct {
    const char* given;
    const char* found;
  } cases[] = {
      {"TEXT/SUB/WEEKLY.ANS", "Text/Sub/weekly.ans"},    // every part matched by case
      {"text/sub/NEW.ANS", "Text/Sub/NEW.ANS"},          // a missing file keeps the name given
      {"wktally.dat", "WKTALLY.DAT"},                    // a tally file in upper case
      {"./TEXT//sub/../SUB/x", "./Text//Sub/../Sub/x"},  // dots and doubled slashes pass through
  };
  for (const auto& c : cases) EXPECT_EQ(matchPath(c.given, Step::OpenTally), c.found);

  const std::string absolute = dir.path() + "/TEXT/sub";
  EXPECT_EQ(matchPath(absolute, Step::OpenTally), dir.path() + "/Text/Sub");
}

TEST(Names, ExactNameWinsThenFirstInByteOrder) {
  const TempDir dir(TempDir::Enter::yes);
  for (const char* name : {"weekly.asc", "WEEKLY.ASC", "Weekly.asc"}) write_bytes(name, "");
  EXPECT_EQ(matchPath("Weekly.asc", Step::CheckBulletin), "Weekly.asc");
  EXPECT_EQ(matchPath("weekly.ASC", Step::CheckBulletin), "WEEKLY.ASC");
}

TEST(Names, MissingDirectoryIsPathNotFound) {
  const TempDir dir(TempDir::Enter::yes);
  write_bytes("plain", "");
  for (const char* given : {"nodir/WEEKLY.ANS", "plain/WEEKLY.ANS"}) {
    expectFailure([&] { matchPath(given, Step::CheckBulletin); }, PathNotFound, Step::CheckBulletin,
                  given);
  }
}

}  // namespace
}  // namespace wktally
