#include "bulletin/bulletin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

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

// A bulletin to be replaced: where it is, and the permission bits the new one gets.
struct Target {
  std::string path;
  std::string dir;
  mode_t mode;
};

// Returns true when the argument could never name a bulletin: too long a tail, an empty name, or a
// wildcard or control character in it. (A name part too long for the file system cannot fit in a
// tail that is not too long; the system's own refusal of a name reads as "Bad file name" as well.)
bool badName(const Argument& argument) {
  const std::string& base = argument.typed;
  if (argument.overlong || base.empty() || base.back() == '/') return true;
  for (unsigned char c : base) {
    if (c < 0x20 || c == 0x7F || c == '*' || c == '?') return true;
  }
  return false;
}

// Returns the file `argument` + `extension` names, directories and an existing file matched without
// regard to case. Checks that it can be replaced: its directory exists, and it is missing or a
// regular file this user may write. A link is followed, so that the file it points to is the one
// replaced.
Target locate(const Argument& argument, const char* extension) {
  if (badName(argument)) fail(BadFileName, Step::CheckBulletin);
  const std::size_t split = argument.typed.rfind('/') + 1;  // 0 when there is no directory
  Target target;
  target.path = matchPath(argument.typed.substr(0, split) + argument.name.substr(split) + extension,
                          Step::CheckBulletin);
  struct stat st;
  if (lstat(target.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = realpath(target.path.c_str(), nullptr)) {
      target.path = real;
      std::free(real);
    }
  }
  if (stat(target.path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) fail(AccessError, Step::CheckBulletin);
    if (faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
      failErrno(errno, Step::CheckBulletin);
    }
    target.mode = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    const mode_t mask = umask(0);
    umask(mask);
    target.mode = 0666 & ~mask;
  } else {
    failErrno(errno, Step::CheckBulletin);
  }
  const std::size_t slash = target.path.rfind('/');
  target.dir = slash == std::string::npos ? "." : target.path.substr(0, slash + 1);
  return target;
}

// A new bulletin being written; removed again unless it was put in place.
struct TempFile {
  std::string path;
  int fd = -1;
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
};

// Creates a temporary file of its own beside `target`, never one that already exists.
void createBeside(const Target& target, TempFile& temp) {
  std::string path = target.dir + (target.dir.back() == '/' ? "" : "/") + ".wktally.XXXXXX";
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) failErrno(errno, Step::CreateBulletin);
  temp.fd = fd;
  temp.path = std::move(path);
  if (fchmod(fd, target.mode) != 0) failErrno(errno, Step::CreateBulletin);
}

// Writes all of `text` to `temp` and closes it.
void writeAndClose(TempFile& temp, const std::string& text) {
  writeFully(temp.fd, text.data(), text.size(), 0, Step::WriteBulletin);
  const int fd = temp.fd;
  temp.fd = -1;
  if (close(fd) != 0) failErrno(errno, Step::WriteBulletin);
}

// Puts `temp` in the place of `target`.
void replace(TempFile& temp, const Target& target) {
  if (rename(temp.path.c_str(), target.path.c_str()) != 0) failErrno(errno, Step::ReplaceBulletin);
  temp.path.clear();
}

}  // namespace

double maximumCount(const TallyRecord& record) {
  double maximum = record.callCount[Sunday];
  for (Weekday day = Sunday + 1; day <= Saturday; ++day) {
    if (record.callCount[day] > maximum) maximum = record.callCount[day];
  }
  return maximum;
}

int barLength(std::int32_t count, double maximum) {
  if (maximum == 0) fail(count != 0 ? DivisionByZero : Overflow, Step::ScaleBar);
  const double length = std::floor(ChartWidth * double(count) / maximum + 0.5);
  if (length < INT16_MIN || length > INT16_MAX) fail(Overflow, Step::ScaleBar);
  return int(length);
}

std::string bulletinText(const TallyRecord& record, const std::string& creditLine, bool ansi) {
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
    const std::int32_t count = record.callCount[row.day];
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
  text += color(PlainColor) + CreditLead + creditLine + LineEnd;
  text += PauseCode;
  text += LineEnd;
  return text;
}

void writeBulletins(Console& console, const Argument& argument, const std::string& creditLine,
                    const TallyFile& tally, TallyRecord& record) {
  readTally(tally, record);
  const Target ansiTarget = locate(argument, ".ANS");
  const Target plainTarget = locate(argument, ".ASC");
  {
    // From here until both are in place, a signal waits: the old bulletins stay or the new ones
    // arrive.
    const HoldSignals hold;
    TempFile ansi, plain;
    createBeside(ansiTarget, ansi);
    createBeside(plainTarget, plain);

    setColor(console, ProgressColor, 0);
    moveTo(console, ProgressRow, 1);
    write(console, AnsiProgress);
    writeAndClose(ansi, bulletinText(record, creditLine, true));

    setColor(console, ProgressColor, 0);
    moveTo(console, ProgressRow, 30);
    writeLine(console, PlainProgress);
    writeAndClose(plain, bulletinText(record, creditLine, false));

    replace(ansi, ansiTarget);
    replace(plain, plainTarget);
  }
  unlockTally(tally);

  pauseOrKey(console, 1);
  moveTo(console, ProgressRow, 60);
  setColor(console, ProgressColor);
  writeLine(console, DoneText);
}

}  // namespace wktally
