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

// Says on standard error that this counting run started the tally `tally`: most often a run
// started outside the board's directory, which would otherwise go on unseen with a tally of its
// own. Left out, as the failure line is, where standard error is the console's own terminal.
void announceNewTally(const TallyFile& tally) {
  if (errorsOnScreen()) return;
  // The tally's whole path less its name ("/" for a tally in the root directory).
  const std::size_t slash = tally.path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : tally.path.substr(0, slash);
  const std::string line =
      noticeLine("new tally started in " + dir + "; a board's runs start in its own directory");
  writeAll(2, line.data(), line.size());
}

// Restarts the tally at `today`. No signal ends or stops a reset from before it asks for the lock
// until the file is closed.
void resetRun(const std::string& today) {
  const HoldSignals hold;
  resetTally(today);
}

// Counts one call on today's weekday into `tally`, under the count's lock alone, and sends it to
// the disk once the lock is let go. Returns the failure of that sync, if any: the call is counted,
// and the bulletins are written all the same.
std::optional<Failure> countAndSync(TallyFile& tally, const std::string& today) {
  TallyRecord counted;
  countToday(tally, counted, today);
  try {
    unlockTally(tally);
    syncTally(tally);
  } catch (const Failure& failure) {
    return failure;
  }
  return std::nullopt;
}

// Puts both bulletins of `plan` in place for the record read once more under the bulletins' lock,
// into `newFiles` where they are renamed over, and lets the lock go. Returns them placed.
PlacedBulletins placeUnderLock(Console& console, TallyFile& tally, BulletinPlan& plan,
                               NewFiles& newFiles) {
  // What the look-up found wrong needs no lock to be reported.
  if (plan.refusal) throw *plan.refusal;
  TallyRecord record;
  lockBulletins(tally, record);
  PlacedBulletins placed;
  try {
    placed = writeBulletins(console, plan, newFiles, tally.id, record);
  } catch (const Failure&) {
    unlockBulletins(tally);
    throw;
  }
  unlockBulletins(tally);
  return placed;
}

// Finds both bulletins of `argument` and makes their new files, outside every lock, so that
// neither a large directory nor a file system that stalls keeps another node from counting; then
// puts them in place under the bulletins' lock (placeUnderLock). Returns them placed, or, when
// they could not be, none and the failure in `failure`: the call is counted all the same.
PlacedBulletins placeBulletins(Console& console, const Argument& argument, TallyFile& tally,
                               BulletinPlan& plan, NewFiles& newFiles,
                               std::optional<Failure>& failure) {
  try {
    plan = planBulletins(argument);
    makeNewFiles(plan, newFiles);
    return placeUnderLock(console, tally, plan, newFiles);
  } catch (const Failure& caught) {
    failure = caught;
    return PlacedBulletins();
  }
}

// Counts one call on today's weekday, then puts both bulletins of `argument` in place.
void countCall(Console& console, const Argument& argument, const std::string& today) {
  // No signal ends or stops the run from before it asks for the count's lock until it lets the
  // bulletins' lock go, so that a run that counted also charts its call. Held first, so that on a
  // failure the tally (and its locks) goes before the signals are let through.
  HoldSignals hold;
  TallyFile tally = openTally();
  const std::optional<Failure> syncFailure = countAndSync(tally, today);
  // The pause is counted from the moment the count's lock is let go: the syncs and the bulletins
  // do not make the run longer.
  const PauseStart pause = startPause(console);
  BulletinPlan plan;
  NewFiles newFiles;
  std::optional<Failure> bulletinFailure;
  PlacedBulletins placed =
      placeBulletins(console, argument, tally, plan, newFiles, bulletinFailure);
  hold.release();
  if (!syncFailure && !bulletinFailure) finishBulletins(console, plan, placed, pause);
  // Once the run's work is done, so that a slow standard error delays none of it.
  if (tally.created) announceNewTally(tally);
  if (syncFailure) throw *syncFailure;
  if (bulletinFailure) throw *bulletinFailure;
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
