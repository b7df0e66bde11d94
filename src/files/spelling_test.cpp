#include "files/spelling.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "files/files.h"
#include "support/unit.h"

namespace wktally {
namespace {

using wktally_test::TempDir;
using wktally_test::write_bytes;

// Every spelling of `name` by case, as a model: each ASCII letter either way, sorted.
std::vector<std::string> allSpellings(const std::string& name) {
  std::vector<std::string> all{""};
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    std::vector<std::string> longer;
    for (const std::string& start : all) {
      if (!letter) {
        longer.push_back(start + c);
        continue;
      }
      longer.push_back(start + char(c & ~0x20));
      longer.push_back(start + char(c | 0x20));
    }
    all = longer;
  }
  std::sort(all.begin(), all.end());
  return all;
}

TEST(Spellings, EverySpellingOnceInByteOrder) {
  for (const std::string name :
       {"", "7", "a", "Weekly.ans", "2026-wk_1.TXT", "a\xc3\xa9z", "\x7f@[`{", "ABCDEFGHIJKL"}) {
    std::vector<std::string> stepped{firstSpelling(name)};
    std::string spelling = stepped.front();
    while (nextSpelling(spelling)) stepped.push_back(spelling);
    EXPECT_EQ(stepped, allSpellings(name)) << name;
    EXPECT_EQ(spelling, stepped.front()) << name << ": not back at the first after the last";
    EXPECT_EQ(spellingCount(name), stepped.size()) << name;
  }
}

TEST(Spellings, TooManyLettersAreNotProbed) {
  const std::string most(MaxProbedLetters, 'q');
  EXPECT_EQ(spellingCount(most + "1234.-_"), std::size_t(1) << MaxProbedLetters);
  EXPECT_EQ(spellingCount(most + "Q"), 0u);
}

TEST(Spellings, ProbedOnlyWhereCheaperThanAListing) {
  // Two names of nine letters: 1,024 look-ups.
  const std::vector<std::string> bulletins{"WEEKLY.ANS", "WEEKLY.ASC"};
  const off_t even = 1024 * ProbeCostInDirectoryBytes;
  const std::string tooMany(MaxProbedLetters + 1, 'X');
  const struct {
    std::vector<std::string> names;
    off_t size;
    bool probed;
  } cases[] = {
      {bulletins, even, false},     // as costly either way: listed
      {bulletins, even + 1, true},  // a look-up cheaper: probed
      {{"WEEKLY.ANS"}, even / 2 + 1, true},
      {{"1234"}, ProbeCostInDirectoryBytes + 1, true},  // no letters: one look-up
      {{"1234"}, 0, false},                             // a file system that gives no size
      {{"A", tooMany}, even * 1024, false},  // one name past the letters probed: all listed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probeBeatsListing(c.names, c.size), c.probed) << c.names[0] << " " << c.size;
  }
}

// An entry of a directory built for a look-up: a file, a link to nothing or a directory, the
// running user's or another's.
struct Entry {
  enum Kind { File, Link, Directory };
  const char* name;
  Kind kind = File;
  bool others = false;
};

// A directory and what a look-up ignoring case finds in it.
struct LookUpCase {
  const char* name;
  std::vector<Entry> entries;
  std::vector<std::string> asked;
  std::vector<std::string> found;  // "" where nothing is
  bool trustedOnly = false;
  mode_t mode = 0755;            // 01777: shared
  bool othersDirectory = false;  // the directory belongs to the other user
};

// Names a failing case by its name.
void PrintTo(const LookUpCase& c, std::ostream* out) {
  *out << c.name;
}

// The directory `c` describes, on one side of the size at which its names are probed rather than
// listed (`large`), compared through findIgnoringCase and through the probe itself.
class LookUp : public ::testing::TestWithParam<std::tuple<LookUpCase, bool>> {};

// Returns the directory size past which `asked` is probed, a name with too many letters counted
// as if it had no more than are probed.
off_t probedPast(const std::vector<std::string>& asked) {
  off_t probes = 0;
  for (const std::string& name : asked) {
    const std::size_t count = spellingCount(name);
    probes += off_t(count == 0 ? std::size_t(1) << MaxProbedLetters : count);
  }
  return probes * ProbeCostInDirectoryBytes;
}

// Fills `dir` with hard links of one file, under names that match nothing asked, until its size
// passes `size`; returns false when this file system's directory size does not get there.
bool fillPast(const TempDir& dir, off_t size) {
  write_bytes(dir / "~filler", "");
  char name[96];
  for (int i = 0; i < 60000; i += 256) {
    struct stat st;
    if (stat(dir.path().c_str(), &st) != 0) return false;
    if (st.st_size > size) return true;
    for (int j = i; j < i + 256; ++j) {
      std::snprintf(name, sizeof name, "~filler %06d, a long name to take room as entries do", j);
      if (link((dir / "~filler").c_str(), (dir / name).c_str()) != 0) return false;
    }
  }
  return false;
}

TEST_P(LookUp, ProbeAndListingFindTheSameEntry) {
  const auto& [c, large] = GetParam();
  const struct passwd* daemon = getpwnam("daemon");
  const bool othersNeeded =
      c.othersDirectory ||
      std::any_of(c.entries.begin(), c.entries.end(), [](const Entry& e) { return e.others; });
  if (othersNeeded && (geteuid() != 0 || daemon == nullptr)) {
    GTEST_SKIP() << "needs root and the user daemon to give entries to another user";
  }
  const TempDir dir;
  for (const Entry& entry : c.entries) {
    const std::string path = dir / entry.name;
    if (entry.kind == Entry::File) write_bytes(path, "");
    const int made = entry.kind == Entry::Link        ? symlink("nowhere", path.c_str())
                     : entry.kind == Entry::Directory ? mkdir(path.c_str(), 0755)
                                                      : 0;
    ASSERT_EQ(made, 0) << path;
    const int given = entry.others ? lchown(path.c_str(), daemon->pw_uid, daemon->pw_gid) : 0;
    ASSERT_EQ(given, 0) << path;
  }
  if (large && !fillPast(dir, probedPast(c.asked))) {
    GTEST_SKIP() << "this file system's directory size never calls for a probe";
  }
  ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
  if (c.othersDirectory) {
    ASSERT_EQ(chown(dir.path().c_str(), daemon->pw_uid, daemon->pw_gid), 0);
  }

  const FileHandle handle(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(handle.fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(handle.fd, &st), 0);
  const bool probeable = std::all_of(c.asked.begin(), c.asked.end(),
                                     [](const std::string& n) { return spellingCount(n) > 0; });
  ASSERT_EQ(probeBeatsListing(c.asked, st.st_size), large && probeable) << "size " << st.st_size;

  EXPECT_EQ(
      findIgnoringCase(handle.fd, st, c.asked, Step::CheckBulletin, dir.path(), c.trustedOnly),
      c.found);
  for (std::size_t i = 0; i < c.asked.size(); ++i) {
    const std::optional<std::vector<SeenEntry>> probed = probeSpellings(handle.fd, st, c.asked[i]);
    if (spellingCount(c.asked[i]) == 0) {
      EXPECT_EQ(probed, std::nullopt) << c.asked[i] << ": too many letters to probe";
    } else {
      ASSERT_TRUE(probed) << c.asked[i];
      EXPECT_EQ(chooseIgnoringCase(*probed, c.asked[i], c.trustedOnly), c.found[i]) << c.asked[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Directories, LookUp,
    ::testing::Combine(
        ::testing::Values(
            LookUpCase{"one_in_another_case", {{"weekly.ans"}}, {"WEEKLY.ANS"}, {"weekly.ans"}},
            // Upper case sorts first: 'W' before 'w', "ANS" before "Ans".
            LookUpCase{"first_of_several_in_byte_order",
                       {{"wEEkly.ans"}, {"weekly.ANS"}, {"Weekly.ans"}, {"WEEKLY.Ans"}},
                       {"weekly.ans"},
                       {"WEEKLY.Ans"}},
            LookUpCase{"as_asked_and_others",
                       {{"Weekly.Ans"}, {"WEEKLY.ANS"}},
                       {"WEEKLY.ANS"},
                       {"WEEKLY.ANS"}},
            LookUpCase{"longer_or_shorter_names_no_match",
                       {{"weekly.an"}, {"weekly.ansi"}, {"weekly_ans"}},
                       {"WEEKLY.ANS"},
                       {""}},
            LookUpCase{"both_bulletins_one_missing",
                       {{"Weekly.asc"}, {"weekly.asc"}, {"other.ans"}},
                       {"WEEKLY.ANS", "WEEKLY.ASC"},
                       {"", "Weekly.asc"}},
            LookUpCase{
                "digits_and_signs_kept", {{"2026-wk_1.txt"}}, {"2026-WK_1.TXT"}, {"2026-wk_1.txt"}},
            // A link to nothing, and a directory, are entries as much as a file is.
            LookUpCase{"dangling_link_and_directory",
                       {{"Bulletins", Entry::Directory}, {"weekly.ANS", Entry::Link}},
                       {"BULLETINS", "WEEKLY.ans"},
                       {"Bulletins", "weekly.ANS"}},
            // 13 letters: always listed, on either side of the size.
            LookUpCase{"too_many_letters_listed",
                       {{"Bulletinboard"}, {"bulletinboard"}},
                       {"BULLETINBOARD"},
                       {"Bulletinboard"}},
            // In a shared directory another user's entry is passed over where asked.
            LookUpCase{"untrusted_passed_over",
                       {{"Weekly.ans", Entry::File, true}, {"weekly.ans"}},
                       {"WEEKLY.ANS"},
                       {"weekly.ans"},
                       true,
                       01777},
            LookUpCase{"untrusted_link_passed_over",
                       {{"WEEKLY.Ans", Entry::Link, true}, {"Weekly.ans", Entry::Link}},
                       {"weekly.ans"},
                       {"Weekly.ans"},
                       true,
                       01777},
            LookUpCase{"only_untrusted_none",
                       {{"Bulletins", Entry::Directory, true}},
                       {"BULLETINS"},
                       {""},
                       true,
                       01777},
            LookUpCase{"own_chosen_over_untrusted_before_it",
                       {{"Weekly.ans", Entry::File, true}, {"weekly.ans"}},
                       {"WEEKLY.ANS"},
                       {"weekly.ans"},
                       false,
                       01777},
            LookUpCase{"untrusted_found_unless_asked",
                       {{"Weekly.ans", Entry::File, true}},
                       {"WEEKLY.ANS"},
                       {"Weekly.ans"},
                       false,
                       01777},
            // The directory owner's entries are trusted, and nothing is refused where the
            // directory is not world-writable.
            LookUpCase{"directory_owners_trusted",
                       {{"Weekly.ans", Entry::File, true}},
                       {"WEEKLY.ANS"},
                       {"Weekly.ans"},
                       true,
                       01777,
                       true},
            LookUpCase{"not_shared_when_only_sticky",
                       {{"Weekly.ans", Entry::File, true}},
                       {"WEEKLY.ANS"},
                       {"Weekly.ans"},
                       true,
                       01755}),
        ::testing::Bool()),
    [](const auto& test) {
      return std::string(std::get<0>(test.param).name) +
             (std::get<1>(test.param) ? "_probed" : "_listed");
    });

}  // namespace
}  // namespace wktally
