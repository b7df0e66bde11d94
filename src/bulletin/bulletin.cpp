#include "bulletin/bulletin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "run/failure.h"
#include "tally/files.h"

namespace wktally {

namespace {

// Colour sequences of the ANSI bulletin.
constexpr const char* FrameColor = "\x1b[1;30;40m";
constexpr const char* BarColor = "\x1b[1;36;40m";
constexpr const char* DayColor = "\x1b[1;33;40m";
constexpr const char* CountColor = "\x1b[1;37;40m";
constexpr const char* TitleColor = "\x1b[1;31;40m";
constexpr const char* PlainColor = "\x1b[0;37;40m";

// The board's own control codes: clear the caller's screen, and wait for the caller's key.
constexpr const char* ClearScreenCode = "\x01L";
constexpr const char* PauseCode = "\x01P";

// Code page 437 drawing bytes.
constexpr char Corner = '\xDA';
constexpr char Tick = '\xC1';
constexpr char Bar = '\xB3';
constexpr char Block = '\xDB';

constexpr const char* LineEnd = "\r\n";
const std::string TitleText = std::string(18, ' ') + "Daily BBS Usage Statistics Starting ";
const std::string Rule = std::string(10, ' ') + Corner + std::string(ChartWidth, Tick);
const std::string FrameLead = std::string(10, ' ') + Bar;
const std::string CreditLead(5, ' ');

// The chart's rows, Monday first.
struct DayRow {
  Weekday day;
  const char* label;
  const char* caption;
};
constexpr DayRow DayRows[] = {
    {2, "Monday    ", " Monday Calls"},    {3, "Tuesday   ", " Tuesday Calls"},
    {4, "Wednesday ", " Wednesday Calls"}, {5, "Thursday  ", " Thursday Calls"},
    {6, "Friday    ", " Friday Calls"},    {7, "Saturday  ", " Saturday Calls"},
    {1, "Sunday    ", " Sunday Calls"},
};

// Console texts while the bulletins are written.
constexpr int ProgressRow = 23;
constexpr int ProgressColor = 14;
constexpr const char* AnsiProgress = "WRITING ANSI BULLETIN         ";
constexpr const char* PlainProgress = "WRITING ASCII BULLETIN     ";
constexpr const char* DoneText = "DONE!";

// Returns a count as the bulletin writes it: a blank before a count of zero or more, "-" before a
// negative one.
std::string numberText(std::int32_t count) {
  return count >= 0 ? " " + std::to_string(count) : std::to_string(count);
}

// Links followed at most on the way from a bulletin's name to its file, as the kernel allows.
constexpr int MaxLinks = 40;

// Prefix of the new file a bulletin is written to, beside it, before it is renamed over it. Only a
// run holding the tally's lock touches such a name, so one left by a killed run is simply replaced.
constexpr const char* NewFilePrefix = ".wktally.";

// Returns true when the argument could never name a bulletin: too long a tail, an empty name, a
// name ending in a slash, or a wildcard or control character in it. (A name part too long for the
// file system cannot fit in a tail that is not too long; the system's own refusal of a name reads
// as "Bad file name" as well.)
bool badName(const Argument& argument) {
  const std::string& base = argument.typed;
  if (argument.overlong || base.empty() || base.back() == '/') return true;
  for (const char c : base) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '*' || c == '?') return true;
  }
  return false;
}

// Returns `dir` as a path the system takes: "." for the working directory.
const char* dirPath(const std::string& dir) {
  return dir.empty() ? "." : dir.c_str();
}

// Returns true when a link owned by `owner` in `dir` may be followed: the kernel's rule for
// protected links, under which a link in a sticky, world-writable directory is followed only when
// it belongs to the user running or to the directory's owner.
bool mayFollow(const std::string& dir, uid_t owner) {
  struct stat st;
  if (stat(dirPath(dir), &st) != 0) failErrno(errno, Step::CheckBulletin);
  const bool shared = (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
  return !shared || owner == geteuid() || owner == st.st_uid;
}

// Moves `target` from a symbolic link to the name the link holds, given the link's `st`.
void followLink(Target& target, const struct stat& st) {
  if (!mayFollow(target.dir, st.st_uid)) fail(AccessError, Step::CheckBulletin);
  std::string to(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
  const ssize_t size =
      readlinkat(AT_FDCWD, (target.dir + target.name).c_str(), to.data(), to.size());
  if (size < 0) failErrno(errno, Step::CheckBulletin);
  to.resize(std::size_t(size));
  const std::size_t split = to.rfind('/') + 1;  // 0 when the link holds a bare name
  target.dir = to[0] == '/' ? to.substr(0, split) : target.dir + to.substr(0, split);
  target.name = to.substr(split);
  // A link to a directory, or to nothing nameable, cannot be a bulletin.
  if (target.name.empty() || target.name == "." || target.name == "..") {
    fail(AccessError, Step::CheckBulletin);
  }
}

// Completes `target` from its name: links followed to the file they name (a link to nothing names
// the file to create), and whether that file exists, may be replaced, and with which bits.
// `found` says whether the name as given exists, with its lstat in `st`.
void examine(Target& target, struct stat st, bool found) {
  for (int links = 0; found && S_ISLNK(st.st_mode); ++links) {
    if (links == MaxLinks) failErrno(ELOOP, Step::CheckBulletin);
    followLink(target, st);
    found = lstat((target.dir + target.name).c_str(), &st) == 0;
    if (!found && errno != ENOENT) failErrno(errno, Step::CheckBulletin);
  }
  target.exists = found;
  if (!found) return;
  if (!S_ISREG(st.st_mode)) fail(AccessError, Step::CheckBulletin);
  if (faccessat(AT_FDCWD, (target.dir + target.name).c_str(), W_OK, AT_EACCESS) != 0) {
    failErrno(errno, Step::CheckBulletin);
  }
  // Only the permission bits: a set-user-ID, set-group-ID or sticky bit is never handed on.
  target.mode = st.st_mode & 0777;
  target.device = st.st_dev;
  target.inode = st.st_ino;
}

// Opens the directory `dir` for creating, renaming and syncing in it. A directory this user may
// write and search but not read is opened only for creating and renaming.
FileHandle openDirectory(const std::string& dir) {
  FileHandle handle(open(dirPath(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.fd < 0 && errno == EACCES) {
    handle.fd = open(dirPath(dir), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (handle.fd < 0) failErrno(errno, Step::CheckBulletin);
  return handle;
}

// A new bulletin being written in `dirFd`; removed again unless it was put in place.
struct NewFile {
  int dirFd = -1;
  std::string name;
  FileHandle file;
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() {
    if (!name.empty()) unlinkat(dirFd, name.c_str(), 0);
  }
};

// Creates the new file for `target` beside it, holding `text`, with the target's permission bits.
// A file of that name left by a killed run is replaced.
void writeNewFile(NewFile& created, int dirFd, const Target& target, const std::string& text) {
  const std::string name = NewFilePrefix + target.name;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = openat(dirFd, name.c_str(), flags, target.mode);
  if (fd < 0 && errno == EEXIST && unlinkat(dirFd, name.c_str(), 0) == 0) {
    fd = openat(dirFd, name.c_str(), flags, target.mode);
  }
  if (fd < 0) failErrno(errno, Step::CreateBulletin);
  created.dirFd = dirFd;
  created.name = name;
  created.file = FileHandle(fd);
  // The umask may have taken bits the old bulletin had; a new bulletin gets what the umask leaves.
  if (target.exists && fchmod(fd, target.mode) != 0) failErrno(errno, Step::CreateBulletin);
  writeFully(fd, text.data(), text.size(), 0, Step::WriteBulletin);
}

// Renames `created` over `target`, holding the old file open so that its blocks are freed only
// when `placed` lets it go.
void putInPlace(NewFile& created, const Target& target, PlacedBulletin& placed) {
  if (target.exists) {
    placed.old =
        FileHandle(openat(created.dirFd, target.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  if (renameat(created.dirFd, created.name.c_str(), created.dirFd, target.name.c_str()) != 0) {
    failErrno(errno, Step::ReplaceBulletin);
  }
  created.name.clear();
  placed.file = std::move(created.file);
}

// Waits until `fd` is on the disk. A file system that cannot sync says EINVAL; a directory opened
// only for creating and renaming in it (see openDirectory) cannot be synced and says EBADF.
void syncFile(int fd) {
  if (fd >= 0 && fsync(fd) != 0 && errno != EINVAL && errno != EBADF) {
    failErrno(errno, Step::SyncBulletin);
  }
}

}  // namespace

double maximumCount(const TallyRecord& record) {
  double maximum = record.callCount[Sunday];
  for (Weekday day = Sunday + 1; day <= Saturday; ++day) {
    if (callsOn(record, day) > maximum) maximum = callsOn(record, day);
  }
  return maximum;
}

int barLength(std::int32_t count, double maximum) {
  if (maximum == 0) fail(count != 0 ? DivisionByZero : Overflow, Step::ScaleBar);
  const double length = std::floor(ChartWidth * double(count) / maximum + 0.5);
  if (length < INT16_MIN || length > INT16_MAX) fail(Overflow, Step::ScaleBar);
  return int(length);
}

std::string bulletinText(const TallyRecord& record, bool ansi) {
  const auto color = [ansi](const char* sequence) { return std::string(ansi ? sequence : ""); };
  const double maximum = maximumCount(record);
  std::string text;
  text.reserve(ansi ? 8192 : 2048);
  text += ClearScreenCode;
  text += LineEnd;
  text += color(TitleColor) + TitleText;
  text.append(record.startDate.data(), record.startDate.size());
  text += LineEnd;
  text += LineEnd;
  text += color(FrameColor) + Rule + LineEnd;
  for (const DayRow& row : DayRows) {
    const std::int32_t count = callsOn(record, row.day);
    text += color(FrameColor) + FrameLead + color(CountColor) + numberText(count) +
            color(FrameColor) + row.caption + LineEnd;
    text += color(DayColor) + row.label + color(FrameColor) + Bar;
    const int length = barLength(count, maximum);
    for (int i = 0; i < length; ++i) {
      text += color(BarColor);
      text += Block;
    }
    text += LineEnd;
  }
  text += LineEnd;
  text += color(PlainColor) + CreditLead + CreditLine + LineEnd;
  text += PauseCode;
  text += LineEnd;
  return text;
}

BulletinPlan planBulletins(const Argument& argument) {
  BulletinPlan plan;
  try {
    if (badName(argument)) fail(BadFileName, Step::CheckBulletin);
    // Directories as typed, matched ignoring case; the file names upper-cased.
    const std::size_t split = argument.typed.rfind('/') + 1;  // 0 when there is no directory
    const std::string dir =
        split == 0 ? "" : matchPath(argument.typed.substr(0, split), Step::CheckBulletin);
    const std::string stem = argument.name.substr(split);
    std::string names[2] = {stem + ".ANS", stem + ".ASC"};
    struct stat st[2] = {};
    unsigned missing = 0;
    for (unsigned i = 0; i < 2; ++i) {
      if (lstat((dir + names[i]).c_str(), &st[i]) == 0) continue;
      if (errno != ENOENT) failErrno(errno, Step::CheckBulletin);
      missing |= 1U << i;
    }
    if (missing != 0) {
      const unsigned found = findIgnoringCase(dir, names, 2, missing, Step::CheckBulletin);
      for (unsigned i = 0; i < 2; ++i) {
        if ((found >> i & 1U) && lstat((dir + names[i]).c_str(), &st[i]) != 0) {
          failErrno(errno, Step::CheckBulletin);
        }
      }
      missing &= ~found;
    }
    Target* targets[2] = {&plan.ansi, &plan.plain};
    for (unsigned i = 0; i < 2; ++i) {
      targets[i]->dir = dir;
      targets[i]->name = names[i];
      examine(*targets[i], st[i], (missing >> i & 1U) == 0);
    }
    plan.ansiDir = openDirectory(plan.ansi.dir);
    if (plan.plain.dir != plan.ansi.dir) plan.plainDir = openDirectory(plan.plain.dir);
  } catch (const Failure& failure) {
    plan.refusal = failure;
  }
  return plan;
}

PlacedBulletins writeBulletins(Console& console, const BulletinPlan& plan, const TallyFile& tally,
                               const TallyRecord& record) {
  if (plan.refusal) throw *plan.refusal;
  const int ansiDir = plan.ansiDir.fd;
  const int plainDir = plan.plainDir.fd >= 0 ? plan.plainDir.fd : ansiDir;
  // A bulletin that is the tally file itself, under another name, is never written over it; nor
  // one that was missing when the names were looked up and is the tally now that it exists.
  for (const Target* target : {&plan.ansi, &plan.plain}) {
    struct stat st;
    const bool exists =
        target->exists || fstatat(target == &plan.ansi ? ansiDir : plainDir, target->name.c_str(),
                                  &st, AT_SYMLINK_NOFOLLOW) == 0;
    const dev_t device = target->exists ? target->device : st.st_dev;
    const ino_t inode = target->exists ? target->inode : st.st_ino;
    if (exists && device == tally.device && inode == tally.inode) {
      fail(AccessError, Step::CheckBulletin);
    }
  }
  // Both texts first: a bar that cannot be scaled leaves every file as it was.
  const std::string ansiText = bulletinText(record, true);
  const std::string plainText = bulletinText(record, false);

  NewFile ansi, plain;
  setColor(console, ProgressColor, 0);
  moveTo(console, ProgressRow, 1);
  write(console, AnsiProgress);
  writeNewFile(ansi, ansiDir, plan.ansi, ansiText);

  setColor(console, ProgressColor, 0);
  moveTo(console, ProgressRow, 30);
  writeLine(console, PlainProgress);
  writeNewFile(plain, plainDir, plan.plain, plainText);

  PlacedBulletins placed;
  putInPlace(ansi, plan.ansi, placed.ansi);
  putInPlace(plain, plan.plain, placed.plain);
  return placed;
}

void finishBulletins(Console& console, const BulletinPlan& plan, const TallyFile& tally,
                     PlacedBulletins& placed, const PauseStart& pause) {
  syncTally(tally);
  syncFile(placed.ansi.file.fd);
  syncFile(placed.plain.file.fd);
  syncFile(plan.ansiDir.fd);
  syncFile(plan.plainDir.fd);
  placed = PlacedBulletins();  // the old bulletins' blocks are freed here, outside the lock

  pauseOrKey(console, 1, pause);
  moveTo(console, ProgressRow, 60);
  setColor(console, ProgressColor);
  writeLine(console, DoneText);
}

}  // namespace wktally
