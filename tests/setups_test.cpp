// Runs the built wktally binary in the set-ups real boards make: node directories sharing one
// bulletin, a run as root on the board user's files, bulletins hard-linked or carrying ACLs and
// extended attributes, both bulletin names on one file, another user's file under a run's
// new-file name, directories that cannot be listed; and what a failure leaves on standard error.
// Runs as root, and as nobody where rights matter; set-ups that need root are skipped without it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"

namespace {

using namespace wktally_test;

// ---------------------------------------------------------------------------------------------
// A scene: a scratch tree whose files belong to the users the set-up names, and the program
// copied where nobody may run it (the build tree may sit below a directory nobody cannot enter).

std::string owner_of(const std::string& path) {
  const struct stat st = status_of(path);
  const struct passwd* pw = getpwuid(st.st_uid);
  const struct group* gr = getgrgid(st.st_gid);
  return std::string(pw ? pw->pw_name : "?") + ":" + (gr ? gr->gr_name : "?");
}

// Runs `command` through the shell; returns its exit status.
int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Scene {
  TempDir root, bin;
  std::set<std::string> planted;  // new-file names put there by another user, to be left alone

  std::string operator/(const std::string& rel) const { return root / rel; }

  // Makes the directory `rel` (and those above it) with `mode` for `owner`.
  void dir(const std::string& rel, mode_t mode = 0755, const char* owner = "root") const {
    fs::create_directories(root / rel);
    give(rel, owner);
    chmod((root / rel).c_str(), mode);
  }
  // Makes the file `rel` holding `bytes` with `mode` for `owner`, whose own group it gets.
  void file(const std::string& rel, const std::string& bytes, mode_t mode = 0644,
            const char* owner = "root") const {
    write_bytes(root / rel, bytes, mode);
    give(rel, owner);
  }
  void give(const std::string& rel, const char* owner, const char* group = nullptr) const {
    const Ids user = ids_of(owner).value_or(Ids{});  // root when there is no such user
    const std::optional<gid_t> named = group != nullptr ? gid_of(group) : std::nullopt;
    ASSERT_TRUE(group == nullptr || named) << "no group " << group;
    const gid_t gid = named.value_or(user.gid);
    EXPECT_EQ(lchown((root / rel).c_str(), user.uid, gid), 0) << rel;
  }
  // The tally file of the directory `rel`.
  std::string tally(const std::string& rel) const {
    return read_bytes(root / rel + "/wktally.dat");
  }
};

// `bulletin` is the ANSI (`ansi`) or plain bulletin of one of `records`.
::testing::AssertionResult bulletin_of_one(const std::string& bulletin, bool ansi,
                                           const std::vector<std::string>& records) {
  for (const std::string& rec : records) {
    if (bulletin == expected_bulletin(ansi, rec)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the " << (ansi ? "ANSI" : "plain") << " bulletin (" << bulletin.size()
         << " bytes) is the chart of none of the tallies: \"" << escaped(bulletin.substr(0, 120))
         << "\"";
}

// ---------------------------------------------------------------------------------------------
// The table. Each set-up prepares a scene, runs the program one or more times (a round may start
// many runs at once), and checks what it left. Every run's output and standard error are checked:
// a clean run shows the counting output and writes nothing to standard error; a failing one
// shows its fatal report and writes exactly one line there.

enum class Who { kRoot, kNobody };

struct Round {
  Who who;
  std::vector<std::string> dirs;  // working directories in the scene, one run in each at once
  std::string arg;
  int copies;         // runs started at once in each directory
  std::string error;  // the one line on standard error, "@" its run's directory; "" for a clean run
  std::string message, address;  // the fatal report, when there is an error
};

// A round of clean runs: `copies` at once in each of `dirs`.
Round clean(Who who, std::vector<std::string> dirs, std::string arg, int copies = 1) {
  return {who, std::move(dirs), std::move(arg), copies, "", "", ""};
}

// One run that fails with the fatal report `message` at `address` and `error` on standard error.
Round failing(Who who, std::string dir, std::string arg, std::string error, std::string message,
              std::string address) {
  return {who,
          {std::move(dir)},
          std::move(arg),
          1,
          std::move(error),
          std::move(message),
          std::move(address)};
}

struct SetupCase {
  const char* name;
  // Prepares the scene; returns why the set-up cannot be made here ("" when it can).
  std::function<std::string(Scene&)> prepare;
  std::vector<Round> rounds;
  std::function<void(const Scene&)> check;  // what the set-up must leave, after all its rounds
};
void PrintTo(const SetupCase& c, std::ostream* os) {
  *os << c.name;
}

class Setups : public ::testing::TestWithParam<SetupCase> {};

TEST_P(Setups, EveryCallCountedAndBulletinsKeptAsTheBoardHasThem) {
  const SetupCase& c = GetParam();
  const Users users;
  if (!users.why.empty()) GTEST_SKIP() << users.why;
  Scene scene;
  program_copy(scene.bin);
  const std::string why = c.prepare(scene);
  if (!why.empty()) GTEST_SKIP() << why;

  std::set<std::string> started;  // the directories a run said it started a tally in
  for (const Round& round : c.rounds) {
    std::vector<Child> children;
    std::vector<std::string> run_dirs;
    for (int copy = 0; copy < round.copies; ++copy) {
      for (const std::string& dir : round.dirs) {
        RunOptions options;
        options.binary = scene.bin / "wktally";
        options.as_nobody = round.who == Who::kNobody;
        options.keep_errors = true;
        children.push_back(start({round.arg}, scene / dir, options));
        run_dirs.push_back(dir);
      }
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
      const Result r = finish(children[i]);
      std::string err = r.errors;
      // The one counting run that started its directory's tally says so first.
      const std::string dir = fs::canonical(scene / run_dirs[i]).string();
      const std::string notice = new_tally_notice(dir);
      if (round.arg != "RESET" && err.rfind(notice, 0) == 0 && started.insert(dir).second)
        err.erase(0, notice.size());
      if (round.error.empty()) {
        EXPECT_EQ(r.code, 0) << round.arg;
        EXPECT_TRUE(same_bytes(r.out, kCountingOut));
        EXPECT_EQ(err, "") << "a clean run writes nothing to standard error";
      } else {
        expect_fatal(r, round.message, round.address);
        // "@" in the line stands for the directory the run was in, as the system names it.
        std::string want = round.error;
        const std::size_t at = want.find('@');
        if (at != std::string::npos)
          want.replace(at, 1, fs::canonical(scene / round.dirs.front()).string());
        EXPECT_EQ(err, want + "\n");
      }
    }
  }

  c.check(scene);
  // A run's own new file never outlives it; another user's is never touched.
  for (const std::string& name : tree(scene.root.path())) {
    if (fs::path(name).filename().string().rfind(".wktally.", 0) == 0) {
      EXPECT_EQ(scene.planted.count(name), 1u) << "left behind: " << name;
    }
  }
  for (const std::string& name : scene.planted) {
    EXPECT_EQ(owner_of(scene / name), "daemon:daemon") << name;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(scene / name)) ||
                read_bytes(scene / name) == "planted\r\n")
        << name;
  }
}

const std::string kOld = "old chart\r\n";

// Four nodes, each in its own directory with its own tally, sharing ../text/WEEKLY.
const std::vector<std::string> kNodes = {"node1", "node2", "node3", "node4"};

// Their tallies start apart, so that their charts differ in length: a bulletin cut to another
// node's length, or holding parts of two charts, shows.
const std::vector<Counts> kNodeCounts = {
    {0, 0, 0, 0, 0, 0, 0}, {900, 900, 900, 900, 900, 900, 900}, kSome, {5, 0, 300, 0, 7, 0, 80}};

std::string nodes(Scene& s) {
  for (std::size_t i = 0; i < kNodes.size(); ++i) {
    s.dir(kNodes[i], 0755);
    s.file(kNodes[i] + "/wktally.dat", record("01-15-1994", kNodeCounts[i]));
  }
  s.dir("text", 0755);
  return "";
}

// The nodes' tallies hold every call, and each bulletin is the chart of one of them: the one
// that wrote it last.
void nodes_check(const Scene& s, long calls_each) {
  std::vector<std::string> records;
  for (std::size_t i = 0; i < kNodes.size(); ++i) {
    records.push_back(s.tally(kNodes[i]));
    long before = 0;
    for (const int32_t count : kNodeCounts[i]) before += count;
    EXPECT_EQ(calls_in(records.back()), before + calls_each) << kNodes[i];
  }
  EXPECT_TRUE(bulletin_of_one(read_bytes(s / "text/WEEKLY.ANS"), true, records));
  EXPECT_TRUE(bulletin_of_one(read_bytes(s / "text/WEEKLY.ASC"), false, records));
}

// Bulletins owned by the board user nobody (group nogroup), mode 0664, in nobody's directory.
std::string board_files(Scene& s) {
  s.dir("board", 0755, "nobody");
  s.file("board/WEEKLY.ANS", kOld, 0664, "nobody");
  s.file("board/WEEKLY.ASC", kOld, 0664, "nobody");
  return "";
}

// Bulletins in text/ whose other names in show/ the board displays.
std::string hard_linked(Scene& s) {
  s.dir("text");
  s.dir("show");
  s.file("text/WEEKLY.ANS", kOld);
  s.file("text/WEEKLY.ASC", kOld);
  fs::create_hard_link(s / "text/WEEKLY.ANS", s / "show/WEEKLY.ANS");
  fs::create_hard_link(s / "text/WEEKLY.ASC", s / "show/WEEKLY.ASC");
  return "";
}

void expect_whole(const Scene& s, const std::string& dir, const std::string& base) {
  expect_bulletins(s / (base + ".ANS"), s / (base + ".ASC"), s.tally(dir));
}

// A shared bulletin directory (sticky, world-writable, root's) where daemon has put files under
// the names a run of the board nobody (tally in board/) uses for its new files.
std::string shared_directory(Scene& s, int planted_ansi_names) {
  s.dir("board", 0755, "nobody");
  s.file("board/wktally.dat", record("01-15-1994", kSome), 0644, "nobody");
  // The board's user owns the shared directory, so that its bulletins are trusted there also by a
  // run as root; daemon's entries are not.
  s.dir("pub", 01777, "nobody");
  s.file("pub/WEEKLY.ANS", kOld, 0644, "nobody");
  s.file("pub/WEEKLY.ASC", kOld, 0644, "nobody");
  const std::string tally = s / "board/wktally.dat";
  for (int n = 0; n < planted_ansi_names; ++n) {
    const std::string name = "pub/" + new_file_name(tally, "WEEKLY.ANS", n);
    s.file(name, "planted\r\n", 0666, "daemon");
    s.planted.insert(name);
  }
  // A link under the plain bulletin's first name, pointing at a file of daemon's.
  s.file("pub/daemons.txt", "planted\r\n", 0666, "daemon");
  const std::string link = "pub/" + new_file_name(tally, "WEEKLY.ASC");
  fs::create_symlink("daemons.txt", s / link);
  s.give(link, "daemon");
  s.planted.insert(link);
  return "";
}

const std::vector<SetupCase>& setups() {
  static const std::vector<SetupCase> cases = {
      // Node directories share one bulletin: many runs at once under four tallies, twice over.
      {"nodes_share_one_bulletin",
       nodes,
       {clean(Who::kRoot, kNodes, "../text/weekly", 12),
        clean(Who::kRoot, kNodes, "../text/weekly", 12)},
       [](const Scene& s) { nodes_check(s, 24); }},
      // The same where the shared bulletins are hard-linked for display, so each run rewrites
      // them in place.
      {"nodes_share_hard_linked_bulletin",
       [](Scene& s) {
         nodes(s);
         s.dir("show");
         s.file("text/WEEKLY.ANS", kOld);
         s.file("text/WEEKLY.ASC", kOld);
         fs::create_hard_link(s / "text/WEEKLY.ANS", s / "show/WEEKLY.ANS");
         fs::create_hard_link(s / "text/WEEKLY.ASC", s / "show/WEEKLY.ASC");
         return std::string();
       },
       {clean(Who::kRoot, kNodes, "../text/weekly", 12),
        clean(Who::kRoot, kNodes, "../text/weekly", 12)},
       [](const Scene& s) {
         nodes_check(s, 24);
         EXPECT_EQ(read_bytes(s / "show/WEEKLY.ANS"), read_bytes(s / "text/WEEKLY.ANS"));
         EXPECT_EQ(status_of(s / "text/WEEKLY.ASC").st_nlink, 2u);
       }},
      // A run as root on the board user's bulletins keeps their owner, group and mode, and the
      // board's next run as nobody still writes them.
      {"root_run_on_board_users_bulletins",
       board_files,
       {clean(Who::kNobody, {"board"}, "weekly"), clean(Who::kRoot, {"board"}, "weekly"),
        clean(Who::kNobody, {"board"}, "weekly")},
       [](const Scene& s) {
         for (const char* name : {"board/WEEKLY.ANS", "board/WEEKLY.ASC"}) {
           EXPECT_EQ(owner_of(s / name), "nobody:nogroup") << name;
           EXPECT_EQ(status_of(s / name).st_mode & 07777, 0664u) << name;
         }
         EXPECT_EQ(calls_in(s.tally("board")), 3);
         expect_whole(s, "board", "board/WEEKLY");
       }},
      // Root's bulletins of another group than a new file would get: root's own in a plain
      // directory, the directory's in a set-group-ID one (where root's own is the other group).
      {"root_run_keeps_the_group",
       [](Scene& s) {
         s.dir("plain");
         s.file("plain/WEEKLY.ANS", kOld, 0664);
         s.give("plain/WEEKLY.ANS", "root", "daemon");
         s.file("plain/WEEKLY.ASC", kOld, 0664);
         s.give("plain/WEEKLY.ASC", "root", "daemon");
         s.dir("setgid", 02775);
         s.give("setgid", "root", "daemon");
         chmod((s / "setgid").c_str(), 02775);
         s.file("setgid/WEEKLY.ANS", kOld, 0664);
         s.give("setgid/WEEKLY.ANS", "root", "nogroup");
         s.file("setgid/WEEKLY.ASC", kOld, 0664);
         return std::string();
       },
       {clean(Who::kRoot, {"."}, "plain/weekly"), clean(Who::kRoot, {"."}, "setgid/weekly")},
       [](const Scene& s) {
         EXPECT_EQ(owner_of(s / "plain/WEEKLY.ANS"), "root:daemon");
         EXPECT_EQ(owner_of(s / "plain/WEEKLY.ASC"), "root:daemon");
         EXPECT_EQ(owner_of(s / "setgid/WEEKLY.ANS"), "root:nogroup");
         EXPECT_EQ(owner_of(s / "setgid/WEEKLY.ASC"), "root:root");
         expect_whole(s, ".", "setgid/WEEKLY");
       }},
      // The board user's run on the sysop's group-writable bulletins: they stay the sysop's.
      {"board_user_run_on_sysops_bulletins",
       [](Scene& s) {
         s.dir("board", 0775);
         s.give("board", "root", "nogroup");
         s.file("board/WEEKLY.ANS", kOld, 0664);
         s.give("board/WEEKLY.ANS", "root", "nogroup");
         s.file("board/WEEKLY.ASC", kOld, 0664);
         s.give("board/WEEKLY.ASC", "root", "nogroup");
         return std::string();
       },
       {clean(Who::kNobody, {"board"}, "weekly")},
       [](const Scene& s) {
         EXPECT_EQ(owner_of(s / "board/WEEKLY.ANS"), "root:nogroup");
         EXPECT_EQ(owner_of(s / "board/WEEKLY.ASC"), "root:nogroup");
         expect_whole(s, "board", "board/WEEKLY");
       }},
      // A bulletin hard-linked into the display directory: the display name shows the new chart.
      {"hard_linked_bulletin",
       hard_linked,
       {clean(Who::kRoot, {"."}, "text/weekly"), clean(Who::kRoot, {"."}, "text/weekly")},
       [](const Scene& s) {
         expect_whole(s, ".", "show/WEEKLY");
         expect_whole(s, ".", "text/WEEKLY");
         EXPECT_EQ(status_of(s / "show/WEEKLY.ANS").st_nlink, 2u);
       }},
      // An ACL on one bulletin and an extended attribute on the other are kept.
      {"acl_and_extended_attribute_kept",
       [](Scene& s) {
         s.file("WEEKLY.ANS", kOld, 0640);
         s.file("WEEKLY.ASC", kOld, 0640);
         const std::string ans = s / "WEEKLY.ANS", asc = s / "WEEKLY.ASC";
         if (setxattr(ans.c_str(), "user.board", "node 1", 6, 0) != 0)
           return std::string("the file system refuses user extended attributes");
         if (shell("setfacl -m u:daemon:rw '" + asc + "' 2>/dev/null") != 0)
           return std::string("setfacl is missing or the file system refuses ACLs");
         return std::string();
       },
       {clean(Who::kRoot, {"."}, "weekly")},
       [](const Scene& s) {
         char value[16] = {};
         EXPECT_EQ(getxattr((s / "WEEKLY.ANS").c_str(), "user.board", value, sizeof value), 6);
         EXPECT_STREQ(value, "node 1");
         EXPECT_GT(getxattr((s / "WEEKLY.ASC").c_str(), "system.posix_acl_access", nullptr, 0), 0);
         EXPECT_EQ(status_of(s / "WEEKLY.ASC").st_mode & 0777, 0660u) << "the ACL's mask";
         expect_whole(s, ".", "WEEKLY");
       }},
      // Both names on one file, three ways: the file holds the ANSI bulletin, whole.
      {"plain_name_a_link_to_the_ansi_bulletin",
       [](Scene& s) {
         s.file("WEEKLY.ANS", kOld);
         fs::create_symlink("WEEKLY.ANS", s / "WEEKLY.ASC");
         return std::string();
       },
       {clean(Who::kRoot, {"."}, "weekly"), clean(Who::kRoot, {"."}, "weekly")},
       [](const Scene& s) {
         EXPECT_TRUE(
             same_bytes(read_bytes(s / "WEEKLY.ANS"), expected_bulletin(true, s.tally("."))));
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(s / "WEEKLY.ASC")));
       }},
      {"both_names_hard_links_of_one_file",
       [](Scene& s) {
         s.file("WEEKLY.ANS", kOld);
         fs::create_hard_link(s / "WEEKLY.ANS", s / "WEEKLY.ASC");
         return std::string();
       },
       {clean(Who::kRoot, {"."}, "weekly")},
       [](const Scene& s) {
         EXPECT_TRUE(
             same_bytes(read_bytes(s / "WEEKLY.ASC"), expected_bulletin(true, s.tally("."))));
         EXPECT_EQ(status_of(s / "WEEKLY.ANS").st_ino, status_of(s / "WEEKLY.ASC").st_ino);
       }},
      {"both_names_links_to_one_missing_file",
       [](Scene& s) {
         fs::create_symlink("board.txt", s / "WEEKLY.ANS");
         fs::create_symlink("board.txt", s / "WEEKLY.ASC");
         return std::string();
       },
       {clean(Who::kRoot, {"."}, "weekly")},
       [](const Scene& s) {
         EXPECT_TRUE(
             same_bytes(read_bytes(s / "board.txt"), expected_bulletin(true, s.tally("."))));
       }},
      // Another user's files under the board's new-file names in a shared directory, beside a
      // file a killed run of the board left under its second name: the board still gets its
      // bulletins, each time, as nobody and as root, and only its own leftover goes.
      {"new_file_names_planted_in_shared_directory",
       [](Scene& s) {
         shared_directory(s, 1);
         const std::string tally = s / "board/wktally.dat";
         s.file("pub/" + new_file_name(tally, "WEEKLY.ANS", 1), "killed run\r\n", 0644, "nobody");
         return std::string();
       },
       {clean(Who::kNobody, {"board"}, "../pub/weekly"),
        clean(Who::kNobody, {"board"}, "../pub/weekly"),
        // Root, whom the kernel would let remove anything, as the board's run too.
        clean(Who::kRoot, {"board"}, "../pub/weekly")},
       [](const Scene& s) {
         EXPECT_EQ(owner_of(s / "pub/WEEKLY.ANS"), "nobody:nogroup");
         EXPECT_EQ(read_bytes(s / "pub/daemons.txt"), "planted\r\n");
         expect_whole(s, "board", "pub/WEEKLY");
       }},
      // Every one of the board's names for the ANSI bulletin taken: it is rewritten in place.
      {"every_new_file_name_planted",
       [](Scene& s) { return shared_directory(s, 8); },
       {clean(Who::kNobody, {"board"}, "../pub/weekly")},
       [](const Scene& s) {
         EXPECT_EQ(owner_of(s / "pub/WEEKLY.ANS"), "nobody:nogroup");
         expect_whole(s, "board", "pub/WEEKLY");
       }},
      // A working directory that may be written and searched but not listed, with no tally and
      // no bulletins yet: both are created under their exact names.
      {"unlistable_directory_without_files",
       [](Scene& s) {
         s.dir("drop", 0333, "nobody");
         return std::string();
       },
       {clean(Who::kNobody, {"drop"}, "weekly"), clean(Who::kNobody, {"drop"}, "weekly")},
       [](const Scene& s) {
         EXPECT_EQ(entries(s / "drop"),
                   (std::set<std::string>{"wktally.dat", "WEEKLY.ANS", "WEEKLY.ASC"}));
         EXPECT_EQ(calls_in(s.tally("drop")), 2);
         expect_whole(s, "drop", "drop/WEEKLY");
       }},
      // An unlistable bulletin directory holding the bulletins in lower case: the names asked
      // for are created beside them, which stay as they were.
      {"unlistable_bulletin_directory",
       [](Scene& s) {
         s.dir("board", 0755, "nobody");
         s.dir("drop", 0755, "nobody");
         s.file("drop/weekly.ans", kOld, 0644, "nobody");
         chmod((s / "drop").c_str(), 0333);
         return std::string();
       },
       {clean(Who::kNobody, {"board"}, "../drop/weekly")},
       [](const Scene& s) {
         EXPECT_EQ(entries(s / "drop"),
                   (std::set<std::string>{"weekly.ans", "WEEKLY.ANS", "WEEKLY.ASC"}));
         EXPECT_EQ(read_bytes(s / "drop/weekly.ans"), kOld);
         expect_whole(s, "board", "drop/WEEKLY");
       }},
      // Failures say on standard error what failed: the path as the run knew it, the system's
      // reason and the address. The bulletin directory missing (after the count) ...
      {"missing_bulletin_directory",
       [](Scene& s) {
         s.dir("board", 0755, "nobody");
         return std::string();
       },
       {failing(Who::kNobody, "board", "nodir/weekly",
                "wktally: nodir: No such file or directory (0003:0001)", "Path not found",
                "0003:0001")},
       [](const Scene& s) {
         EXPECT_EQ(calls_in(s.tally("board")), 1);
         EXPECT_EQ(entries(s / "board"), std::set<std::string>{"wktally.dat"});
       }},
      // ... a tally the board user may not write ...
      {"read_only_tally",
       [](Scene& s) {
         s.dir("board", 0755, "nobody");
         s.file("board/wktally.dat", record("01-15-1994", kSome), 0644);
         return std::string();
       },
       {failing(Who::kNobody, "board", "weekly",
                "wktally: @/wktally.dat: Permission denied (0001:0004)", "Path/File access error",
                "0001:0004")},
       [](const Scene& s) {
         EXPECT_TRUE(same_bytes(s.tally("board"), record("01-15-1994", kSome)));
       }},
      // ... and a bulletin it may not write: the path is the bulletin's as the run found it.
      {"read_only_bulletin",
       [](Scene& s) {
         s.dir("board", 0755, "nobody");
         s.dir("board/Text", 0755, "nobody");
         s.file("board/Text/weekly.asc", kOld, 0644);
         return std::string();
       },
       {failing(Who::kNobody, "board", "text/weekly",
                "wktally: Text/weekly.asc: Permission denied (0003:0001)", "Path/File access error",
                "0003:0001")},
       [](const Scene& s) {
         EXPECT_EQ(calls_in(s.tally("board")), 1);
         EXPECT_EQ(read_bytes(s / "board/Text/weekly.asc"), kOld);
         EXPECT_FALSE(fs::exists(s / "board/Text/WEEKLY.ANS"));
       }},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Boards, Setups, ::testing::ValuesIn(setups()), case_name);

// ---------------------------------------------------------------------------------------------
// Two boards rewriting one hard-linked bulletin in place at once, one of them held up (under
// strace) between its write and its cut to length, far longer than any rewrite takes: the other
// waits for it at most 50 milliseconds, under its tally's lock, and then leaves both bulletins to
// it, with its call counted; so neither chart is cut to the other's length.

TEST(RewriteInPlace, ASlowRewriteNeverCutsAnotherBoardsChart) {
  const std::string strace = usable_strace();
  if (strace.empty()) GTEST_SKIP() << "strace missing or may not trace here";
  TempDir dir;
  for (const char* sub : {"short", "long", "text", "show"}) fs::create_directory(dir / sub);
  // Charts of very different lengths: no calls but today's, and many on every day.
  write_bytes(dir / "short/wktally.dat", record("01-15-1994", {}));
  const std::string longBefore = record("01-15-1994", {900, 900, 900, 900, 900, 900, 900});
  write_bytes(dir / "long/wktally.dat", longBefore);
  for (const char* ext : {".ANS", ".ASC"}) {
    write_bytes(dir / ("text/WEEKLY" + std::string(ext)), kOld);
    fs::create_hard_link(dir / ("text/WEEKLY" + std::string(ext)),
                         dir / ("show/WEEKLY" + std::string(ext)));
  }

  RunOptions traced;
  traced.binary = strace;
  const Child slow =
      start({"-f", "-o", "/dev/null", "-e", "trace=ftruncate", "-e",
             "inject=ftruncate:delay_enter=500000", WKTALLY_BINARY, "../text/weekly"},
            dir / "short", traced);
  // Once the slow run has written its ANSI chart it is held up before the cut.
  for (int i = 0; i < 1000 && read_bytes(dir / "text/WEEKLY.ANS") == kOld; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const Result fast = run({"../text/weekly"}, dir / "long");
  const Result held = finish(slow);

  EXPECT_EQ(held.code, 0);
  expect_fatal(fast, "Permission denied", "0003:0004");
  EXPECT_EQ(calls_in(read_bytes(dir / "long/wktally.dat")), calls_in(longBefore) + 1);
  const std::string slowTally = read_bytes(dir / "short/wktally.dat");
  expect_bulletins(dir / "show/WEEKLY.ANS", dir / "show/WEEKLY.ASC", slowTally);
}

// ---------------------------------------------------------------------------------------------
// Standard error on the console's own terminal: the fatal report shows once, with no extra line;
// sent elsewhere, the same run writes its line there and the screen is the same.

class SameTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (shell("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux not installed";
  }
  void TearDown() override { tmux("kill-server >/dev/null 2>&1"); }

  int tmux(const std::string& args) {
    return shell("TMUX= tmux -S '" + dir_ / "sock" + "' -f /dev/null " + args);
  }

  // Runs the program with no argument in an 80x25 pane, standard input from /dev/null and
  // `redirect` applied; returns the screen once it has ended, rows without trailing blanks.
  std::vector<std::string> screen(const std::string& redirect) {
    tmux("kill-server >/dev/null 2>&1");
    std::remove((dir_ / "rc").c_str());
    write_bytes(dir_ / "pane.sh", "cd '" + dir_.path() + "' || exit\n'" +
                                      std::string(WKTALLY_BINARY) + "' </dev/null " + redirect +
                                      "\necho $? >rc.new && mv rc.new rc\nexec sleep 600\n");
    EXPECT_EQ(tmux("new-session -d -x 80 -y 25 \"sh '" + dir_ / "pane.sh" + "'\""), 0);
    for (int i = 0; i < 1000 && !fs::exists(dir_ / "rc"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_bytes(dir_ / "rc"), "1\n");
    // The pane has drawn all the run wrote by the time the shell ran echo; give tmux a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tmux("capture-pane -p >'" + dir_ / "screen" + "'");
    std::vector<std::string> rows;
    std::istringstream text(read_bytes(dir_ / "screen"));
    for (std::string row; std::getline(text, row);) {
      row.erase(row.find_last_not_of(' ') + 1);
      rows.push_back(row);
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
  }

  TempDir dir_;
};

TEST_F(SameTerminal, FailureShowsTheReportOnceAndNoExtraLine) {
  const std::vector<std::string> want = {kRule, kCredit, kRule, "",
                                         "Bad file name in module WKTALLY1 at address 0003:0001"};

  EXPECT_EQ(screen(""), want);
  EXPECT_EQ(screen("2>err"), want);
  EXPECT_EQ(read_bytes(dir_ / "err"),
            "wktally: no bulletin base given: usage: wktally BASE | RESET (see wktally --help) "
            "(0003:0001)\n");
}

}  // namespace
