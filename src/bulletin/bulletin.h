// The bulletin phase of a counting run: both bulletins put in place with progress on the console,
// then the pause and "DONE!".
#pragma once

#include "bulletin/place.h"
#include "bulletin/target.h"
#include "files/files.h"
#include "run/console.h"
#include "tally/tally.h"

namespace wktally {

// Both bulletins, from their new files, made before the tally is locked, to their placing.
struct NewFiles {
  Bulletin ansi, plain;
};

// Both bulletins as put in place, until they are synced.
struct PlacedBulletins {
  Bulletin ansi, plain;
};

// Called before the bulletins' lock is taken, so that nothing is created while other nodes wait:
// takes both bulletins of `plan` into `files` and makes the new file of each that gets one,
// unnamed, with its owner, group and bits (makeNewFile). A failure is kept in the plan, for both.
void makeNewFiles(BulletinPlan& plan, NewFiles& files);

// Reports the plan's failure, if any, or a bulletin that is the tally file `tally`; then writes
// both bulletins of `files` for `record`, readies both, places both, the ANSI one first, and
// settles both (place.h). Where one cannot be written or placed, both are undone before the
// failure is thrown: the two never show different counts. When both names lead to one file, only
// the ANSI bulletin is written, into it. Progress goes to row 23 of the console. Called with the
// bulletins' lock held.
PlacedBulletins writeBulletins(Console& console, BulletinPlan& plan, NewFiles& files,
                               const FileId& tally, const TallyRecord& record);

// Called once the bulletins' lock is let go: waits until both bulletins, and the
// directories of those renamed into place, are on the disk and lets the old bulletins go; then
// the rest of the one-second pause, and "DONE!".
void finishBulletins(Console& console, const BulletinPlan& plan, PlacedBulletins& placed,
                     const PauseStart& pause);

}  // namespace wktally
