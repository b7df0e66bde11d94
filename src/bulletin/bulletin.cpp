// The bulletin phase of a counting run: both bulletins' texts made from the record, put in place
// in turn with the progress texts on console row 23, then the pause and "DONE!".
#include "bulletin/bulletin.h"

#include <fcntl.h>
#include <sys/stat.h>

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
  try {
    makeNewFile(files.ansi, plan.ansi);
    if (!plan.oneFile) makeNewFile(files.plain, plan.plain);
  } catch (const Failure& failure) {
    plan.refusal = failure;
  }
}

namespace {

// Writes `ansiText` and `plainText` into the bulletins' new files, or readies the bulletins for
// rewriting in place, showing the progress texts; touches neither bulletin yet.
void readyBoth(Console& console, BulletinPlan& plan, NewFiles& files, const FileId& tally,
               const std::string& ansiText, const std::string& plainText) {
  setColor(console, ProgressColor, 0);
  moveTo(console, ProgressRow, 1);
  write(console, AnsiProgress);
  writeReplacement(files.ansi, plan.ansi, tally, ansiText);

  setColor(console, ProgressColor, 0);
  moveTo(console, ProgressRow, 30);
  writeLine(console, PlainProgress);
  // Both names leading to one file: it holds the ANSI bulletin, whole, and nothing else.
  if (!plan.oneFile) writeReplacement(files.plain, plan.plain, tally, plainText);
}

// Returns both bulletins put in place, once both are ready: where one cannot be written whole,
// neither is touched. An unnamed new file takes its name only now, just before it is renamed over.
PlacedBulletins placeBoth(BulletinPlan& plan, NewFiles& files, const std::string& ansiText,
                          const std::string& plainText) {
  nameNewFile(files.ansi, plan.ansi, ansiText);
  if (!plan.oneFile) nameNewFile(files.plain, plan.plain, plainText);
  PlacedBulletins placed;
  putInPlace(files.ansi, plan.ansi, ansiText, placed.ansi);
  if (!plan.oneFile) putInPlace(files.plain, plan.plain, plainText, placed.plain);
  // Both in place: neither is taken back now (a failure before this point takes the ANSI one
  // back, so that the two never show different counts).
  settleBulletin(placed.ansi);
  settleBulletin(placed.plain);
  return placed;
}

}  // namespace

PlacedBulletins writeBulletins(Console& console, BulletinPlan& plan, NewFiles& files,
                               const FileId& tally, const TallyRecord& record) {
  // What changed since the look-up is looked at once more, before either bulletin is written.
  confirmPlan(plan, tally);
  if (plan.refusal) throw *plan.refusal;
  // Both texts first: a bar that cannot be scaled leaves every file as it was.
  const std::string ansiText = bulletinText(record, true);
  const std::string plainText = bulletinText(record, false);
  readyBoth(console, plan, files, tally, ansiText, plainText);
  return placeBoth(plan, files, ansiText, plainText);
}

void finishBulletins(Console& console, const BulletinPlan& plan, PlacedBulletins& placed,
                     const PauseStart& pause) {
  syncBulletin(placed.ansi);
  syncBulletin(placed.plain);
  if (placed.ansi.renamed) syncDirectory(plan.ansi);
  if (placed.plain.renamed && !(placed.ansi.renamed && plan.plain.dir == plan.ansi.dir)) {
    syncDirectory(plan.plain);
  }
  placed = PlacedBulletins();  // the old bulletins' blocks are freed here, outside the lock

  pauseOrKey(console, 1, pause);
  moveTo(console, ProgressRow, 60);
  setColor(console, ProgressColor);
  writeLine(console, DoneText);
}

}  // namespace wktally
