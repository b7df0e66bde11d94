// The two bulletins the board shows its callers: calls per weekday as bars, with and without
// colour.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "run/command.h"
#include "run/console.h"
#include "run/failure.h"
#include "tally/files.h"
#include "tally/tally.h"

namespace wktally {

inline constexpr int ChartWidth = 68;  // blocks in the busiest day's bar, the width of the rule

// Returns the largest count of `record`, taken Sunday first.
double maximumCount(const TallyRecord& record);

// Returns the blocks of a bar: ChartWidth * count / maximum rounded half up. Throws "Division by
// zero" for a count over a maximum of 0, "Overflow" for 0 over 0 or a length outside -32768..32767.
int barLength(std::int32_t count, double maximum);

// Returns the bytes of a bulletin for `record`: with colour sequences when `ansi`, else plain.
std::string bulletinText(const TallyRecord& record, bool ansi);

// One bulletin file to be replaced, as found before the tally is locked.
struct Target {
  std::string dir;   // its directory: "" for the working directory, else ending in '/'
  std::string name;  // its file name in that directory
  bool exists = false;
  mode_t mode = 0666;  // permission bits the new file gets
  dev_t device = 0;
  ino_t inode = 0;
};

// Both bulletins, found before the tally is locked; or why they cannot be written, which is
// reported once the call is counted.
struct BulletinPlan {
  Target ansi, plain;
  FileHandle ansiDir, plainDir;  // plainDir is empty when both sit in one directory
  std::optional<Failure> refusal;
};

// A new bulletin put in place, still open so that it can be synced once the lock is let go, and
// the old one it replaced, held so that its blocks are freed only then.
struct PlacedBulletin {
  FileHandle file;
  FileHandle old;
};

struct PlacedBulletins {
  PlacedBulletin ansi, plain;
};

// Finds `argument`.ANS and `argument`.ASC, directories and existing files matched without regard
// to case (one listing of the directory for both), links followed as the kernel's protected-link
// rule allows; checks each can be replaced: its directory exists, and it is missing or a regular
// file this user may write. Never throws: a failure is kept in the plan.
BulletinPlan planBulletins(const Argument& argument);

// Reports the plan's failure, if any; then writes both bulletins for `record` whole into new files
// beside the old ones and renames them over the old ones, the ANSI one first. Progress goes to row
// 23 of the console. Called with the tally locked.
PlacedBulletins writeBulletins(Console& console, const BulletinPlan& plan, const TallyFile& tally,
                               const TallyRecord& record);

// Called once the lock is let go, at the start of the pause: waits until the tally, both new
// bulletins and their directories are on the disk and lets the old bulletins go; then the rest of
// the one-second pause, and "DONE!".
void finishBulletins(Console& console, const BulletinPlan& plan, const TallyFile& tally,
                     PlacedBulletins& placed, const PauseStart& pause);

}  // namespace wktally
