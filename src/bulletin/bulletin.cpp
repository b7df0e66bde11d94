// The bulletin phase of a counting run: both bulletins' texts made from the record, put in place
// in turn with the progress texts on console row 23, then the pause and "DONE!".
#include "bulletin/bulletin.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "bulletin/chart.h"
#include "run/failure.h"

namespace wktally {

namespace {

// Console texts while the bulletins are written.
constexpr int ProgressRow = 23;
constexpr int ProgressColor = 14;
constexpr const char* AnsiProgress = "WRITING ANSI BULLETIN         ";
constexpr const char* PlainProgress = "WRITING ASCII BULLETIN     ";
constexpr const char* DoneText = "DONE!";

}  // namespace

void makeNewFiles(BulletinPlan& plan, NewFiles& files) {
  if (plan.refusal) return;
  files.ansi.target = std::move(plan.ansi);
  files.plain.target = std::move(plan.plain);
  try {
    makeNewFile(files.ansi);
    if (!plan.oneFile) makeNewFile(files.plain);
  } catch (const Failure& failure) {
    plan.refusal = failure;
  }
}

namespace {

// Writes `ansiText` and `plainText` into the bulletins' new files, or readies the bulletins for
// rewriting in place, showing the progress texts; then readies both. Touches neither bulletin.
void readyBoth(Console& console, PlacedBulletins& placed, bool oneFile, const FileId& tally,
               const std::string& ansiText, const std::string& plainText) {
  setColor(console, ProgressColor, 0);
  moveTo(console, ProgressRow, 1);
  write(console, AnsiProgress);
  writeText(placed.ansi, tally, ansiText);

  setColor(console, ProgressColor, 0);
  moveTo(console, ProgressRow, 30);
  writeLine(console, PlainProgress);
  // Both names leading to one file: it holds the ANSI bulletin, whole, and nothing else.
  if (!oneFile) writeText(placed.plain, tally, plainText);
  // An unnamed new file takes its name only now, just before it is put in place.
  ready(placed.ansi, ansiText);
  if (!oneFile) ready(placed.plain, plainText);
}

// Settles both placed bulletins; the first that cannot be settled is reported once both were
// tried.
void settleBoth(PlacedBulletins& placed, bool oneFile) {
  std::optional<Failure> failure;
  for (Bulletin* bulletin : {&placed.ansi, &placed.plain}) {
    if (bulletin == &placed.plain && oneFile) break;
    try {
      settle(*bulletin);
    } catch (const Failure& caught) {
      if (!failure) failure = caught;
    }
  }
  if (failure) throw *failure;
}

}  // namespace

PlacedBulletins writeBulletins(Console& console, BulletinPlan& plan, NewFiles& files,
                               const FileId& tally, const TallyRecord& record) {
  if (plan.refusal) throw *plan.refusal;
  PlacedBulletins placed{std::move(files.ansi), std::move(files.plain)};
  try {
    // What changed since the look-up is looked at once more, before either bulletin is written.
    plan.oneFile = confirmTargets(placed.ansi.target, placed.plain.target, tally);
    // Both texts first: a bar that cannot be scaled leaves every file as it was.
    const std::string ansiText = bulletinText(record, true);
    const std::string plainText = bulletinText(record, false);
    readyBoth(console, placed, plan.oneFile, tally, ansiText, plainText);
    place(placed.ansi, ansiText);
    if (!plan.oneFile) place(placed.plain, plainText);
  } catch (const Failure&) {
    // Both as the run found them: neither shows a count the other does not.
    undo(placed.plain);
    undo(placed.ansi);
    throw;
  }
  settleBoth(placed, plan.oneFile);
  return placed;
}

void finishBulletins(Console& console, const BulletinPlan& plan, PlacedBulletins& placed,
                     const PauseStart& pause) {
  syncBulletin(placed.ansi);
  syncBulletin(placed.plain);
  const bool ansiMoved = changedDirectory(placed.ansi);
  if (ansiMoved) syncDirectory(placed.ansi);
  const bool sameDir =
      sameFile({placed.ansi.target.dirStatus.st_dev, placed.ansi.target.dirStatus.st_ino},
               {placed.plain.target.dirStatus.st_dev, placed.plain.target.dirStatus.st_ino});
  if (changedDirectory(placed.plain) && !(ansiMoved && sameDir)) syncDirectory(placed.plain);
  static_cast<void>(plan);
  placed = PlacedBulletins();  // the old bulletins' blocks are freed here, outside the lock

  pauseOrKey(console, 1, pause);
  moveTo(console, ProgressRow, 60);
  setColor(console, ProgressColor);
  writeLine(console, DoneText);
}

}  // namespace wktally
