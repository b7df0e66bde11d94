// The run sequence: the banner, the command, then a reset or a counted call with its bulletins,
// the tally's lock held for as short a time as the count and the placements need.
#include "run/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "bulletin/bulletin.h"
#include "run/command.h"
#include "run/console_write.h"
#include "run/signal_hold.h"
#include "run/version.h"
#include "tally/tally_file.h"
#include "tally/today.h"

namespace wktally {

namespace {

const std::string BannerRule(76, '-');
constexpr const char* ResetCommand = "RESET";

// Console colours of the banner.
constexpr int RuleColor = 8;
constexpr int CreditColor = 13;
constexpr int Black = 0;

// Returns true when standard error is the terminal standard output is, so that a line written to
// it would show on the console a second time.
bool errorsOnScreen() {
  struct stat out, err;
  return isatty(1) == 1 && isatty(2) == 1 && fstat(1, &out) == 0 && fstat(2, &err) == 0 &&
         out.st_rdev == err.st_rdev;
}

// Clears the console and shows the banner: a rule, the credit line, a rule. Flushed at once, so
// that it shows even while the run waits for another node's lock.
void showBanner(Console& console) {
  clearScreen(console);
  setColor(console, RuleColor, Black);
  writeLine(console, BannerRule);
  setColor(console, CreditColor, Black);
  writeLine(console, CreditLine);
  setColor(console, RuleColor, Black);
  writeLine(console, BannerRule);
  flush(console);
}

}  // namespace

bool openStandardFiles() {
  pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  if (poll(standard, 3, 0) < 0) return false;
  for (const pollfd& entry : standard) {
    // open returns the lowest free descriptor, which is this one: those below it are open.
    if (!(entry.revents & POLLNVAL)) continue;
    int fd = open("/dev/null", O_RDWR);
    // In a jail without /dev/null: the root directory, which is always there, opened only as a
    // place (O_PATH); a read or write on it fails as on a closed descriptor.
    if (fd < 0) fd = open("/", O_PATH);
    if (fd != entry.fd) return false;
  }
  return true;
}

namespace {

// Restarts the tally at `today`. No signal ends or stops a reset from before it asks for the lock
// until the file is closed.
void resetRun(const std::string& today) {
  const HoldSignals hold;
  resetTally(today);
}

// Writes both bulletins of `plan` for `record` under the tally's lock, into `newFiles` where they
// are renamed over. Returns them placed, or, when they could not be, none and the failure in
// `failure`: the call is counted all the same.
PlacedBulletins placeBulletins(Console& console, BulletinPlan& plan, NewFiles& newFiles,
                               const TallyFile& tally, const TallyRecord& record,
                               std::optional<Failure>& failure) {
  try {
    return writeBulletins(console, plan, newFiles, tally.id, record);
  } catch (const Failure& caught) {
    failure = caught;
    return PlacedBulletins();
  }
}

// Counts one call on today's weekday and puts both bulletins of `argument` in place.
void countCall(Console& console, const Argument& argument, const std::string& today) {
  // The bulletins' names are looked up before the lock, so that listing a large directory never
  // keeps other nodes waiting; what the lookup found wrong is reported once the call is counted.
  BulletinPlan plan = planBulletins(argument);
  // Their new files too, unnamed where the system allows: nothing is created under the lock.
  NewFiles newFiles;
  makeNewFiles(plan, newFiles);
  // No signal ends or stops the run from before it asks for the lock until it lets it go. Held
  // first, so that on a failure the tally (and its lock) goes before the signals are let through.
  HoldSignals hold;
  TallyFile tally = openTally();
  TallyRecord record;
  countToday(tally, record, today);
  std::optional<Failure> bulletinFailure;
  PlacedBulletins placed = placeBulletins(console, plan, newFiles, tally, record, bulletinFailure);
  unlockTally(tally);
  hold.release();
  const PauseStart pause = startPause(console);
  // The counted call goes to the disk whatever became of the bulletins.
  syncTally(tally);
  if (bulletinFailure) throw *bulletinFailure;
  finishBulletins(console, plan, placed, pause);
}

}  // namespace

void runProgram(Console& console, const std::string& tail) {
  showBanner(console);
  const Argument argument = takeArgument(tail);
  const std::string today = systemDateText();
  if (argument.upperCased == ResetCommand) {
    resetRun(today);
  } else {
    countCall(console, argument, today);
  }
}

void fatalError(Console& console, const Failure& failure) {
  writeLine(console, "");
  writeLine(console, reportLine(failure));
  // The same failure, with the file and the system's reason, for a log or a cron mail.
  if (!errorsOnScreen()) {
    const std::string line = errorLine(failure);
    writeAll(2, line.data(), line.size());
  }
  if (console.terminal && console.keyboard) {
    writeLine(console, "");
    write(console, "Hit any key to return to system");
    waitForKey(console);
    writeLine(console, "");
  }
}

}  // namespace wktally
