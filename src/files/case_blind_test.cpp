// Unit tests of the case-blind choice: the exact name first, then the first allowed in byte order,
// then the refused.
#include "files/case_blind.h"

#include <gtest/gtest.h>

namespace wktally {
namespace {

// Which entry stands for a name, among those a listing showed (in the listing's order, which is no
// order), `allowed` as the shared-directory rule tells.
TEST(CaseBlind, ExactNameThenFirstAllowedInByteOrderThenTheRefused) {
  const struct {
    const char* what;
    std::vector<SeenEntry> seen;
    const char* wanted;
    const char* chosen;
    const char* chosenAllowedOnly;
  } cases[] = {
      {"the name itself before earlier variants",
       {{"weekly.ans", true}, {"WEEKLY.ANS", true}, {"Weekly.ans", true}},
       "weekly.ans",
       "weekly.ans",
       "weekly.ans"},
      {"the first variant in byte order, not in the listing's",
       {{"weekly.ans", true}, {"Weekly.ans", true}, {"WEEKLY.ANS", true}},
       "WEEKLY.Ans",
       "WEEKLY.ANS",
       "WEEKLY.ANS"},
      {"an allowed variant over the refused name itself",
       {{"WEEKLY.ANS", false}, {"weekly.ans", true}},
       "WEEKLY.ANS",
       "weekly.ans",
       "weekly.ans"},
      {"an allowed variant over earlier refused ones",
       {{"WEEKLY.ANS", false}, {"Weekly.ANS", false}, {"weekly.ANS", true}},
       "weekly.ans",
       "weekly.ANS",
       "weekly.ANS"},
      {"the refused name itself over earlier refused variants",
       {{"WEEKLY.ANS", false}, {"weekly.ans", false}},
       "weekly.ans",
       "weekly.ans",
       ""},
      {"the first refused variant",
       {{"Weekly.ans", false}, {"WEEKLY.ANS", false}},
       "weekly.ans",
       "WEEKLY.ANS",
       ""},
      {"names that differ by more than case",
       {{"weekly.asc", true}, {"weekly.an", true}, {"weekly.ans~", true}, {"xweekly.ans", true}},
       "WEEKLY.ANS",
       "",
       ""},
      // Only A-Z and a-z: 0x40 and 0x60, 0x5B and 0x7B, and letters beyond ASCII differ.
      {"bytes that are not ASCII letters", {{"@[x", true}, {"`{x", true}}, "`[X", "", ""},
      {"a letter beyond ASCII", {{"CAF\xc9", true}}, "caf\xe9", "", ""},
      {"nothing seen", {}, "weekly.ans", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseIgnoringCase(c.seen, c.wanted, false), c.chosen) << c.what;
    EXPECT_EQ(chooseIgnoringCase(c.seen, c.wanted, true), c.chosenAllowedOnly) << c.what;
  }
}

}  // namespace
}  // namespace wktally
