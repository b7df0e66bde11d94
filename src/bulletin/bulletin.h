// The bulletin phase of a counting run: both bulletins put in place with progress on the console,
// then the pause and "DONE!".
#pragma once

#include "bulletin/place.h"
#include "bulletin/target.h"
#include "files/files.h"
#include "run/console.h"
#include "tally/tally.h"

namespace wktally {

// Both bulletins as put in place, until they are synced.
struct PlacedBulletins {
  PlacedBulletin ansi, plain;
};

// Both bulletins' new files, made before the bulletins' lock is taken.
struct NewFiles {
  NewFile ansi, plain;
};

// Called before the bulletins' lock is taken, so that nothing is created while other nodes wait:
// makes the new file of each bulletin of `plan` that gets one, unnamed, with its owner, group and
// bits (makeNewFile). A failure is kept in the plan, for both.
void makeNewFiles(BulletinPlan& plan, NewFiles& files);

// Reports the plan's failure, if any, or a bulletin that is the tally file `tally`; then writes
// both bulletins for `record` whole into new files beside the old ones (those of `files` where
// they suit) and renames them over the old ones, the ANSI one first, or rewrites them in place
// where the plan (or the system) says so.
// Both are readied (written whole, or room made for them in place) before either is put in place.
// When both names lead to one file, only the ANSI bulletin is written, into it. Progress goes to
// row 23 of the console. Called with the bulletins' lock held.
PlacedBulletins writeBulletins(Console& console, BulletinPlan& plan, NewFiles& files,
                               const FileId& tally, const TallyRecord& record);

// Called once the bulletins' lock is let go: waits until both bulletins, and the
// directories of those renamed into place, are on the disk and lets the old bulletins go; then
// the rest of the one-second pause, and "DONE!".
void finishBulletins(Console& console, const BulletinPlan& plan, PlacedBulletins& placed,
                     const PauseStart& pause);

}  // namespace wktally
