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

// Refuses `target` when it is the tally file: the file it was found to be, or, when it was missing
// as the names were looked up, the file its name holds now.
void refuseTally(const Target& target, const FileId& tally) {
  FileId id = target.id;
  if (!target.exists) {
    struct stat st;
    if (fstatat(target.directory.fd, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    id = {st.st_dev, st.st_ino};
  }
  if (sameFile(id, tally)) {
    fail(AccessError, Step::CheckBulletin, target.dir + target.name, "is the tally file");
  }
}

}  // namespace

PlacedBulletins writeBulletins(Console& console, BulletinPlan& plan, const FileId& tally,
                               const TallyRecord& record) {
  if (plan.refusal) throw *plan.refusal;
  // A bulletin that is the tally file itself, under another name, is never written over it.
  refuseTally(plan.ansi, tally);
  refuseTally(plan.plain, tally);
  // Both texts first: a bar that cannot be scaled leaves every file as it was.
  const std::string ansiText = bulletinText(record, true);
  const std::string plainText = bulletinText(record, false);

  NewFile ansi, plain;
  setColor(console, ProgressColor, 0);
  moveTo(console, ProgressRow, 1);
  write(console, AnsiProgress);
  writeReplacement(ansi, plan.ansi, tally, ansiText);

  setColor(console, ProgressColor, 0);
  moveTo(console, ProgressRow, 30);
  writeLine(console, PlainProgress);
  // Both names leading to one file: it holds the ANSI bulletin, whole, and nothing else.
  if (!plan.oneFile) writeReplacement(plain, plan.plain, tally, plainText);

  // Only once both are ready is either put in place: where one cannot be written whole, neither
  // is touched.
  PlacedBulletins placed;
  putInPlace(ansi, plan.ansi, ansiText, placed.ansi);
  if (!plan.oneFile) putInPlace(plain, plan.plain, plainText, placed.plain);
  return placed;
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
