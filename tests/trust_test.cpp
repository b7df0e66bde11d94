// Runs the built wktally binary where other users can put entries beside the board's: a
// world-writable working or bulletin directory, sticky or not (a board kept in /tmp, say). There an
// entry, be it a link, a file or a directory, is used only when it belongs to the user the run acts
// as (its effective user) or to the directory's owner; anything else is refused before a byte is
// written, however the system's protected_symlinks and protected_regular are set. A directory that
// is only sticky is not shared. Runs as root, as nobody, and with the real and the effective user
// apart, the way a set-user-ID wrapper would start the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/program.h"

namespace {

using namespace wktally_test;

// The user a run acts as: root, nobody (through runuser), or root's and nobody's IDs split
// between the real and the effective user ID.
enum class Runner { kRoot, kNobody, kRealNobodyEffectiveRoot, kRealRootEffectiveNobody };

// Who owns an entry: a fixed user, or the user the run acts as.
enum class Who { kRoot, kNobody, kDaemon, kSelf };

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif
#else
constexpr bool kLeakChecked = false;
#endif

// Every test here needs root to give entries to other users and to act as them.
class Trust : public ::testing::Test {
 protected:
  // Returns why a run by `runner` cannot be checked in this build, or "". A run with real user root
  // and effective user nobody cannot be traced, and the leak check of a build with the address
  // sanitizer traces the program at its exit, then fails it (the sanitizer's options cannot be
  // read in that process either).
  static std::string unavailable(Runner runner) {
    return kLeakChecked && runner == Runner::kRealRootEffectiveNobody
               ? "the leak check cannot trace a run whose effective user is not root or the real "
                 "one"
               : "";
  }

  void SetUp() override {
    const Users users;
    if (!users.why.empty()) GTEST_SKIP() << users.why;
    nobody_ = users.nobody.uid;
    nogroup_ = users.nobody.gid;
    daemon_ = users.daemon.uid;
  }

  // The effective user ID of a run by `runner`.
  uid_t self(Runner runner) const {
    return runner == Runner::kNobody || runner == Runner::kRealRootEffectiveNobody ? nobody_ : 0;
  }
  uid_t uid(Who who, Runner runner) const {
    return who == Who::kRoot     ? 0
           : who == Who::kNobody ? nobody_
           : who == Who::kDaemon ? daemon_
                                 : self(runner);
  }

  // Gives `path` (not a link it holds) to `who`, with nobody's group so that a directory of
  // mode 01775 is one nobody may write.
  void give(const std::string& path, Who who, Runner runner) const {
    ASSERT_EQ(lchown(path.c_str(), uid(who, runner), nogroup_), 0) << path;
  }

  // Options that run the program as `runner`, its standard error kept in the result.
  RunOptions options(Runner runner) {
    RunOptions o;
    if (self(runner) != 0) o.binary = program_copy(bin_);
    o.as_nobody = runner == Runner::kNobody;
    o.keep_errors = true;
    const uid_t nobody = nobody_;
    o.before_exec = [runner, nobody] {
      // The saved ID becomes the effective one at the exec.
      if (runner == Runner::kRealNobodyEffectiveRoot && setresuid(nobody, 0, 0) != 0) _exit(125);
      if (runner == Runner::kRealRootEffectiveNobody && setresuid(0, nobody, 0) != 0) _exit(125);
    };
    return o;
  }

  uid_t nobody_ = 0, daemon_ = 0;
  gid_t nogroup_ = 0;
  TempDir bin_;
};

// Every regular file of `dir`, by name (links are left out, not followed).
std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink())
      files[e.path().filename().string()] = read_bytes(e.path());
  }
  return files;
}

// ---------------------------------------------------------------------------------------------
// The tally in a shared working directory: another user's link as wktally.dat is not followed
// (a root run would count into whatever it names, RESET would overwrite it, and a link to a file
// only the board may read would publish its first 38 bytes in the bulletins), and another user's
// file is not counted into.

enum class Entry {
  kLink,          // wktally.dat -> a file of the board's elsewhere that holds a record
  kLinkToSecret,  // wktally.dat -> a file of the board's elsewhere, mode 0600, not a record
  kDanglingLink,  // wktally.dat -> a file not made yet, in a directory of the board's
  kFile,          // wktally.dat itself, mode 0666
  kUpperCaseFile  // WKTALLY.DAT, mode 0666, found ignoring case
};

struct TallyCase {
  const char* name;
  Runner runner;
  Who dir_owner;
  mode_t dir_mode;
  Entry entry;
  Who entry_owner;
  bool reset;
  bool used;
};
void PrintTo(const TallyCase& c, std::ostream* os) {
  *os << c.name;
}

class TallyInSharedDirectory : public Trust, public ::testing::WithParamInterface<TallyCase> {};

TEST_P(TallyInSharedDirectory, IsUsedOnlyWhenTrusted) {
  const TallyCase& c = GetParam();
  if (!unavailable(c.runner).empty()) GTEST_SKIP() << unavailable(c.runner);
  TempDir work, elsewhere;
  give(work.path(), c.dir_owner, c.runner);
  ASSERT_EQ(chmod(work.path().c_str(), c.dir_mode), 0);
  give(elsewhere.path(), Who::kSelf, c.runner);
  const bool link =
      c.entry == Entry::kLink || c.entry == Entry::kLinkToSecret || c.entry == Entry::kDanglingLink;
  const bool made = c.entry != Entry::kDanglingLink;
  const std::string name = c.entry == Entry::kUpperCaseFile ? "WKTALLY.DAT" : "wktally.dat";
  const std::string secret = "TOPSECRET!" + std::string(28, 'x');
  // The file the run would count into: the file the link names, or the tally itself.
  const std::string counted = link ? elsewhere / "board.dat" : work / name;
  std::string before;

  const auto [r, day] = run_today(
      {c.reset ? "RESET" : "weekly"}, work,
      [&](const Today& when) {
        before = c.entry == Entry::kLinkToSecret ? secret
                                                 : record("01-15-1994", before_today(kSome, when));
        if (made) {
          write_bytes(counted, before, c.entry == Entry::kLinkToSecret ? 0600 : link ? 0644 : 0666);
          give(counted, link ? Who::kSelf : c.entry_owner, c.runner);
        }
        if (link) {
          fs::create_symlink(counted, work / name);
          give(work / name, c.entry_owner, c.runner);
        }
      },
      options(c.runner));

  if (c.used) {
    const std::string rec = c.reset ? record(day.date, {1, 1, 1, 1, 1, 1, 1})
                            : made  ? record("01-15-1994", kSome)
                                    : record("", only_today(1, day));
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(same_bytes(r.out, c.reset ? kBanner : kCountingOut));
    EXPECT_TRUE(same_bytes(read_bytes(counted), rec));
    if (!c.reset) expect_bulletins(work / "WEEKLY.ANS", work / "WEEKLY.ASC", rec);
  } else {
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(same_bytes(r.out, kBanner + fatal_text("Path/File access error", "0001:0001")));
    // The tally is named by its whole path.
    EXPECT_EQ(r.errors, error_line(fs::canonical(work.path()).string() + "/" + name,
                                   link ? kLinkReason : kEntryReason, "0001:0001"));
    if (made) {
      EXPECT_TRUE(same_bytes(read_bytes(counted), before));
    } else {
      EXPECT_FALSE(fs::exists(counted));
    }
    // Nothing was written: no bulletin (which would show the secret's bytes), no new tally.
    EXPECT_EQ(entries(work.path()), std::set<std::string>{name});
    for (const auto& [file, bytes] : files_in(work.path()))
      EXPECT_EQ(bytes.find("TOPSECRET"), std::string::npos) << file;
  }
  if (link) {
    EXPECT_EQ(fs::read_symlink(work / name).string(), counted);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tally, TallyInSharedDirectory,
    ::testing::Values(
        // Another user's link: refused, whatever the run does with it.
        TallyCase{"root_counting_through_nobodys_link", Runner::kRoot, Who::kRoot, 01777,
                  Entry::kLink, Who::kNobody, false, false},
        TallyCase{"root_reset_through_nobodys_link", Runner::kRoot, Who::kRoot, 01777, Entry::kLink,
                  Who::kNobody, true, false},
        TallyCase{"root_through_nobodys_link_to_a_secret", Runner::kRoot, Who::kRoot, 01777,
                  Entry::kLinkToSecret, Who::kNobody, false, false},
        TallyCase{"nobody_counting_through_daemons_link", Runner::kNobody, Who::kRoot, 01777,
                  Entry::kLink, Who::kDaemon, false, false},
        TallyCase{"nobody_reset_through_daemons_link", Runner::kNobody, Who::kRoot, 01777,
                  Entry::kLink, Who::kDaemon, true, false},
        TallyCase{"nobody_through_daemons_link_to_a_secret", Runner::kNobody, Who::kRoot, 01777,
                  Entry::kLinkToSecret, Who::kDaemon, false, false},
        // The run's own link, or the directory owner's: followed as anywhere else.
        TallyCase{"root_through_own_link", Runner::kRoot, Who::kRoot, 01777, Entry::kLink,
                  Who::kRoot, false, true},
        TallyCase{"root_reset_through_own_link", Runner::kRoot, Who::kRoot, 01777, Entry::kLink,
                  Who::kRoot, true, true},
        TallyCase{"root_through_directory_owners_link", Runner::kRoot, Who::kDaemon, 01777,
                  Entry::kLink, Who::kDaemon, false, true},
        TallyCase{"nobody_through_own_link", Runner::kNobody, Who::kRoot, 01777, Entry::kLink,
                  Who::kNobody, false, true},
        TallyCase{"nobody_through_directory_owners_link", Runner::kNobody, Who::kDaemon, 01777,
                  Entry::kLink, Who::kDaemon, false, true},
        // A link to a tally not made yet: the run's own makes it, another user's makes nothing.
        TallyCase{"root_makes_the_tally_through_own_link", Runner::kRoot, Who::kRoot, 01777,
                  Entry::kDanglingLink, Who::kRoot, false, true},
        TallyCase{"root_through_nobodys_link_to_no_file", Runner::kRoot, Who::kRoot, 01777,
                  Entry::kDanglingLink, Who::kNobody, false, false},
        TallyCase{"nobody_makes_the_tally_through_own_link", Runner::kNobody, Who::kRoot, 01777,
                  Entry::kDanglingLink, Who::kNobody, true, true},
        TallyCase{"nobody_through_daemons_link_to_no_file", Runner::kNobody, Who::kRoot, 01777,
                  Entry::kDanglingLink, Who::kDaemon, false, false},
        // Another user's file in the tally's place.
        TallyCase{"root_into_nobodys_file", Runner::kRoot, Who::kRoot, 01777, Entry::kFile,
                  Who::kNobody, false, false},
        TallyCase{"root_reset_of_nobodys_file", Runner::kRoot, Who::kRoot, 01777, Entry::kFile,
                  Who::kNobody, true, false},
        TallyCase{"root_into_nobodys_upper_case_file", Runner::kRoot, Who::kRoot, 01777,
                  Entry::kUpperCaseFile, Who::kNobody, false, false},
        TallyCase{"nobody_into_daemons_file", Runner::kNobody, Who::kRoot, 01777, Entry::kFile,
                  Who::kDaemon, false, false},
        TallyCase{"root_into_directory_owners_file", Runner::kRoot, Who::kNobody, 01777,
                  Entry::kFile, Who::kNobody, false, true},
        TallyCase{"nobody_into_directory_owners_file", Runner::kNobody, Who::kDaemon, 01777,
                  Entry::kFile, Who::kDaemon, false, true},
        // World-writable but not sticky: anyone may plant there too.
        TallyCase{"root_through_nobodys_link_not_sticky", Runner::kRoot, Who::kRoot, 0777,
                  Entry::kLink, Who::kNobody, false, false},
        TallyCase{"root_into_nobodys_file_not_sticky", Runner::kRoot, Who::kRoot, 0777,
                  Entry::kFile, Who::kNobody, false, false},
        TallyCase{"nobody_through_daemons_link_not_sticky", Runner::kNobody, Who::kRoot, 0777,
                  Entry::kLink, Who::kDaemon, false, false},
        // Not shared: sticky but not world-writable.
        TallyCase{"root_through_nobodys_link_not_world_writable", Runner::kRoot, Who::kRoot, 01775,
                  Entry::kLink, Who::kNobody, false, true},
        TallyCase{"root_into_nobodys_file_not_world_writable", Runner::kRoot, Who::kRoot, 01775,
                  Entry::kFile, Who::kNobody, false, true},
        TallyCase{"nobody_through_roots_link_not_world_writable", Runner::kNobody, Who::kDaemon,
                  01775, Entry::kLink, Who::kRoot, false, true},
        TallyCase{"nobody_into_roots_file_not_world_writable", Runner::kNobody, Who::kDaemon, 01775,
                  Entry::kFile, Who::kRoot, false, true},
        // The effective user is the one trusted, not the real one.
        TallyCase{"effective_root_through_real_users_link", Runner::kRealNobodyEffectiveRoot,
                  Who::kDaemon, 01777, Entry::kLink, Who::kNobody, false, false},
        TallyCase{"effective_root_into_real_users_file", Runner::kRealNobodyEffectiveRoot,
                  Who::kDaemon, 01777, Entry::kFile, Who::kNobody, false, false},
        TallyCase{"effective_nobody_through_own_link", Runner::kRealRootEffectiveNobody,
                  Who::kDaemon, 01777, Entry::kLink, Who::kNobody, false, true},
        TallyCase{"effective_nobody_into_own_file", Runner::kRealRootEffectiveNobody, Who::kDaemon,
                  01777, Entry::kFile, Who::kNobody, false, true}),
    case_name);

// ---------------------------------------------------------------------------------------------
// Bulletins in a shared directory that another user's file stands in for. A root run would
// replace her file; a run as the board's user would pass its checks and then fail at the rename
// on every call; and with one of the two hers, the two bulletins would drift apart. Both are
// refused together before either is touched; the call is counted all the same.

struct BulletinCase {
  const char* name;
  Runner runner;
  Who dir_owner;
  mode_t dir_mode;
  Who ansi_owner, plain_owner;
  bool lower_case;      // the bulletins are weekly.ans and weekly.asc, found ignoring case
  const char* refused;  // the bulletin the failure names; null when both are replaced
};
void PrintTo(const BulletinCase& c, std::ostream* os) {
  *os << c.name;
}

class BulletinInSharedDirectory : public Trust,
                                  public ::testing::WithParamInterface<BulletinCase> {};

TEST_P(BulletinInSharedDirectory, OfAnotherUserRefusesBoth) {
  const BulletinCase& c = GetParam();
  if (!unavailable(c.runner).empty()) GTEST_SKIP() << unavailable(c.runner);
  TempDir work;
  give(work.path(), Who::kSelf, c.runner);
  const std::string text = work / "text";
  const std::string ans = text + (c.lower_case ? "/weekly.ans" : "/WEEKLY.ANS");
  const std::string asc = text + (c.lower_case ? "/weekly.asc" : "/WEEKLY.ASC");

  const auto [r, day] = run_today(
      {"text/weekly"}, work,
      [&](const Today& when) {
        write_bytes(work / "wktally.dat", record("01-15-1994", before_today(kSome, when)));
        give(work / "wktally.dat", Who::kSelf, c.runner);
        fs::create_directory(text);
        give(text, c.dir_owner, c.runner);
        ASSERT_EQ(chmod(text.c_str(), c.dir_mode), 0);
        write_bytes(ans, "old ansi\r\n", 0666);
        give(ans, c.ansi_owner, c.runner);
        write_bytes(asc, "old plain\r\n", 0666);
        give(asc, c.plain_owner, c.runner);
      },
      options(c.runner));

  const std::string rec = record("01-15-1994", kSome);
  EXPECT_TRUE(same_bytes(read_bytes(work / "wktally.dat"), rec));
  if (c.refused == nullptr) {
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(same_bytes(r.out, kCountingOut));
    expect_bulletins(ans, asc, rec);
  } else {
    expect_fatal(r, "Path/File access error", "0003:0001");
    EXPECT_EQ(r.errors, error_line(std::string("text/") + c.refused, kEntryReason, "0003:0001"));
    EXPECT_TRUE(same_bytes(read_bytes(ans), "old ansi\r\n"));
    EXPECT_TRUE(same_bytes(read_bytes(asc), "old plain\r\n"));
  }
  EXPECT_EQ(entries(text).size(), 2u);  // no temp file left, nothing else made
}

INSTANTIATE_TEST_SUITE_P(
    Bulletins, BulletinInSharedDirectory,
    ::testing::Values(
        BulletinCase{"root_ansi_of_nobody", Runner::kRoot, Who::kRoot, 01777, Who::kNobody,
                     Who::kSelf, false, "WEEKLY.ANS"},
        BulletinCase{"root_plain_of_nobody", Runner::kRoot, Who::kRoot, 01777, Who::kSelf,
                     Who::kNobody, false, "WEEKLY.ASC"},
        BulletinCase{"root_both_of_nobody", Runner::kRoot, Who::kRoot, 01777, Who::kNobody,
                     Who::kNobody, false, "WEEKLY.ANS"},
        BulletinCase{"root_lower_case_of_nobody", Runner::kRoot, Who::kRoot, 01777, Who::kSelf,
                     Who::kNobody, true, "weekly.asc"},
        BulletinCase{"nobody_ansi_of_daemon", Runner::kNobody, Who::kRoot, 01777, Who::kDaemon,
                     Who::kSelf, false, "WEEKLY.ANS"},
        BulletinCase{"nobody_plain_of_daemon", Runner::kNobody, Who::kRoot, 01777, Who::kSelf,
                     Who::kDaemon, false, "WEEKLY.ASC"},
        BulletinCase{"nobody_both_of_daemon", Runner::kNobody, Who::kRoot, 01777, Who::kDaemon,
                     Who::kDaemon, false, "WEEKLY.ANS"},
        // World-writable but not sticky: refused as well.
        BulletinCase{"root_nobodys_not_sticky", Runner::kRoot, Who::kRoot, 0777, Who::kNobody,
                     Who::kNobody, false, "WEEKLY.ANS"},
        BulletinCase{"nobody_daemons_not_sticky", Runner::kNobody, Who::kRoot, 0777, Who::kSelf,
                     Who::kDaemon, false, "WEEKLY.ASC"},
        // The directory owner's files, or files in a directory that is not shared: replaced.
        BulletinCase{"root_directory_owners", Runner::kRoot, Who::kDaemon, 01777, Who::kDaemon,
                     Who::kDaemon, false, nullptr},
        BulletinCase{"root_nobodys_not_world_writable", Runner::kRoot, Who::kRoot, 01775,
                     Who::kNobody, Who::kNobody, false, nullptr},
        BulletinCase{"nobody_own", Runner::kNobody, Who::kRoot, 01777, Who::kSelf, Who::kSelf,
                     false, nullptr},
        // The effective user is the one trusted, not the real one.
        BulletinCase{"effective_root_real_users", Runner::kRealNobodyEffectiveRoot, Who::kDaemon,
                     01777, Who::kSelf, Who::kNobody, false, "WEEKLY.ASC"},
        BulletinCase{"effective_nobody_own", Runner::kRealRootEffectiveNobody, Who::kDaemon, 01777,
                     Who::kNobody, Who::kNobody, false, nullptr}),
    case_name);

// ---------------------------------------------------------------------------------------------
// A directory on a bulletin's path, in a shared directory S. The board's directory is S/bbs and
// the run is given S/BBS/WEEKLY. Another user's S/BBs sorts before S/bbs, and the links she keeps
// in it would pass the link rule (her directory is not sticky): it is never a match ignoring
// case, and neither is a directory she made when the board's is missing. One she made under the
// name exactly as given is refused.

enum class Hers {
  kDirectory,  // a directory of hers, holding links to files of the board's elsewhere
  kLink,       // a link of hers to such a directory elsewhere
  kEmpty       // a directory of hers, empty and open to all, where bulletins can go
};

struct DirectoryCase {
  const char* name;
  Runner runner;
  Who shared_owner;
  mode_t shared_mode;
  const char* her_name;  // "BBS" is the name as given; "BBs" and "Bbs" match it ignoring case
  Hers hers;
  Who her_owner;
  bool board_dir;      // whether the board's own S/bbs exists
  const char* used;    // where the bulletins go: "bbs" or her_name; null when refused
  const char* reason;  // the reason of a refusal (with `used` null), or null for Path not found
};
void PrintTo(const DirectoryCase& c, std::ostream* os) {
  *os << c.name;
}

class DirectoryInSharedDirectory : public Trust,
                                   public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(DirectoryInSharedDirectory, IsMatchedOnlyWhenTrusted) {
  const DirectoryCase& c = GetParam();
  if (!unavailable(c.runner).empty()) GTEST_SKIP() << unavailable(c.runner);
  TempDir work, elsewhere;
  give(work.path(), Who::kSelf, c.runner);
  give(elsewhere.path(), Who::kSelf, c.runner);
  const std::string shared = work / "S";
  const std::string hers = shared + "/" + c.her_name;
  // Her links lead to files of the board's, which a bulletin must never replace; her link to a
  // directory leads to one of hers elsewhere that holds such links.
  const std::string links = c.hers == Hers::kLink ? elsewhere / "hers" : hers;
  const std::vector<std::string> names = {"WEEKLY.ANS", "WEEKLY.ASC"};
  const std::string own = "board's own\r\n";

  const auto [r, day] = run_today(
      {"S/BBS/weekly"}, work,
      [&](const Today& when) {
        write_bytes(work / "wktally.dat", record("01-15-1994", before_today(kSome, when)));
        give(work / "wktally.dat", Who::kSelf, c.runner);
        fs::create_directory(shared);
        give(shared, c.shared_owner, c.runner);
        ASSERT_EQ(chmod(shared.c_str(), c.shared_mode), 0);
        if (c.board_dir) {
          fs::create_directory(shared + "/bbs");
          give(shared + "/bbs", Who::kSelf, c.runner);
        }
        fs::create_directory(links);
        ASSERT_EQ(chmod(links.c_str(), c.hers == Hers::kEmpty ? 0777 : 0755), 0);
        give(links, c.her_owner, c.runner);
        if (c.hers == Hers::kEmpty) return;
        for (const std::string& name : names) {
          write_bytes(elsewhere / name, own);
          give(elsewhere / name, Who::kSelf, c.runner);
          fs::create_symlink(elsewhere / name, links + "/" + name);
          give(links + "/" + name, c.her_owner, c.runner);
        }
        if (c.hers == Hers::kLink) {
          fs::create_symlink(links, hers);
          give(hers, c.her_owner, c.runner);
        }
      },
      options(c.runner));

  const std::string rec = record("01-15-1994", kSome);
  EXPECT_TRUE(same_bytes(read_bytes(work / "wktally.dat"), rec));
  if (c.used != nullptr) {
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(same_bytes(r.out, kCountingOut));
    const std::string dir = shared + "/" + c.used;
    expect_bulletins(dir + "/WEEKLY.ANS", dir + "/WEEKLY.ASC", rec);
  } else if (c.reason == nullptr) {
    expect_fatal(r, "Path not found", "0003:0001");
  } else {
    expect_fatal(r, "Path/File access error", "0003:0001");
    EXPECT_EQ(r.errors, error_line(std::string("S/") + c.her_name, c.reason, "0003:0001"));
  }
  // Nothing of hers was used: her links and the files they name are as they were.
  if (c.used == nullptr || std::string(c.used) != c.her_name) {
    if (c.hers == Hers::kEmpty) {
      EXPECT_TRUE(fs::is_empty(links));
    } else {
      EXPECT_EQ(entries(links), std::set<std::string>(names.begin(), names.end()));
      for (const std::string& name : names) {
        EXPECT_TRUE(same_bytes(read_bytes(elsewhere / name), own)) << name;
        EXPECT_EQ(fs::read_symlink(links + "/" + name).string(), elsewhere / name);
      }
    }
  }
  if (c.board_dir && (c.used == nullptr || std::string(c.used) != "bbs")) {
    EXPECT_TRUE(fs::is_empty(shared + "/bbs"));
  }
  EXPECT_FALSE(has_temp_file(work.path()));
  EXPECT_FALSE(has_temp_file(elsewhere.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Directories, DirectoryInSharedDirectory,
    ::testing::Values(
        // Hers, matched ignoring case: passed over for the board's, or none at all.
        DirectoryCase{"root_passes_over_nobodys_directory", Runner::kRoot, Who::kRoot, 01777, "BBs",
                      Hers::kDirectory, Who::kNobody, true, "bbs", nullptr},
        DirectoryCase{"root_passes_over_nobodys_link", Runner::kRoot, Who::kRoot, 01777, "BBs",
                      Hers::kLink, Who::kNobody, true, "bbs", nullptr},
        DirectoryCase{"root_never_uses_nobodys_when_the_boards_is_missing", Runner::kRoot,
                      Who::kRoot, 01777, "Bbs", Hers::kDirectory, Who::kNobody, false, nullptr,
                      nullptr},
        DirectoryCase{"nobody_passes_over_daemons_directory", Runner::kNobody, Who::kRoot, 01777,
                      "BBs", Hers::kDirectory, Who::kDaemon, true, "bbs", nullptr},
        DirectoryCase{"nobody_never_uses_daemons_when_the_boards_is_missing", Runner::kNobody,
                      Who::kRoot, 01777, "Bbs", Hers::kEmpty, Who::kDaemon, false, nullptr,
                      nullptr},
        // Hers, under the name as given: refused.
        DirectoryCase{"root_refuses_nobodys_directory_as_given", Runner::kRoot, Who::kRoot, 01777,
                      "BBS", Hers::kDirectory, Who::kNobody, true, nullptr, kEntryReason},
        DirectoryCase{"root_refuses_nobodys_link_as_given", Runner::kRoot, Who::kRoot, 01777, "BBS",
                      Hers::kLink, Who::kNobody, false, nullptr, kLinkReason},
        DirectoryCase{"nobody_refuses_daemons_directory_as_given", Runner::kNobody, Who::kRoot,
                      01777, "BBS", Hers::kEmpty, Who::kDaemon, false, nullptr, kEntryReason},
        DirectoryCase{"nobody_refuses_daemons_link_as_given", Runner::kNobody, Who::kRoot, 01777,
                      "BBS", Hers::kLink, Who::kDaemon, true, nullptr, kLinkReason},
        // The directory owner's, or any in a directory that is not shared: matched as ever (the
        // first in byte order).
        DirectoryCase{"root_uses_the_directory_owners", Runner::kRoot, Who::kDaemon, 01777, "BBs",
                      Hers::kEmpty, Who::kDaemon, true, "BBs", nullptr},
        DirectoryCase{"nobody_uses_the_directory_owners", Runner::kNobody, Who::kDaemon, 01777,
                      "BBs", Hers::kEmpty, Who::kDaemon, true, "BBs", nullptr},
        // World-writable but not sticky: hers passed over, or refused as given.
        DirectoryCase{"root_passes_over_nobodys_not_sticky", Runner::kRoot, Who::kRoot, 0777, "BBs",
                      Hers::kEmpty, Who::kNobody, true, "bbs", nullptr},
        DirectoryCase{"root_uses_nobodys_not_world_writable", Runner::kRoot, Who::kRoot, 01775,
                      "BBs", Hers::kEmpty, Who::kNobody, true, "BBs", nullptr},
        DirectoryCase{"nobody_refuses_daemons_as_given_not_sticky", Runner::kNobody, Who::kRoot,
                      0777, "BBS", Hers::kEmpty, Who::kDaemon, true, nullptr, kEntryReason},
        DirectoryCase{"nobody_uses_daemons_not_world_writable", Runner::kNobody, Who::kRoot, 01775,
                      "BBs", Hers::kEmpty, Who::kDaemon, true, "BBs", nullptr},
        // The effective user is the one trusted, not the real one.
        DirectoryCase{"effective_root_passes_over_real_users", Runner::kRealNobodyEffectiveRoot,
                      Who::kDaemon, 01777, "BBs", Hers::kDirectory, Who::kNobody, true, "bbs",
                      nullptr},
        DirectoryCase{"effective_root_refuses_real_users_as_given",
                      Runner::kRealNobodyEffectiveRoot, Who::kDaemon, 01777, "BBS",
                      Hers::kDirectory, Who::kNobody, true, nullptr, kEntryReason},
        DirectoryCase{"effective_nobody_uses_own", Runner::kRealRootEffectiveNobody, Who::kDaemon,
                      01777, "BBs", Hers::kEmpty, Who::kNobody, true, "BBs", nullptr}),
    case_name);

}  // namespace
