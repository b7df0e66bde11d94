// For the unit tests beside the placement: the bulletin phase of a counting run, run on the
// program's own code in the working directory as the run sequence runs it (the plan and the new
// files before the tally's lock, both bulletins written and put in place, then synced), with the
// failure it ends in, if any; and what a board's directory holds afterwards.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "bulletin/bulletin.h"
#include "bulletin/chart.h"
#include "files.h"
#include "records.h"
#include "run/failure.h"
#include "unit.h"

namespace wktally_test {

// The record the placement tests chart, and the bulletins it gives.
inline wktally::TallyRecord placement_record() {
  return recordOf("01-02-2027", kSome);
}
inline std::string new_ansi() {
  return wktally::bulletinText(placement_record(), true);
}
inline std::string new_plain() {
  return wktally::bulletinText(placement_record(), false);
}

// Runs the bulletin phase for the base `base` (as typed) and `record`, the tally being `tally`;
// `meanwhile`, when given, runs where the run waits for the tally's lock (after the new files are
// made, before anything is written). Returns the failure the phase ended in, if any.
inline std::optional<wktally::Failure> run_bulletin_phase(
    const std::string& base, const std::function<void()>& meanwhile = {},
    const wktally::FileId& tally = {}, const wktally::TallyRecord& record = placement_record()) {
  using namespace wktally;
  static const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  Console console;
  console.fd = devNull;
  const Argument argument = takeArgument(base);
  try {
    BulletinPlan plan = planBulletins(argument);
    NewFiles newFiles;
    makeNewFiles(plan, newFiles);
    if (meanwhile) meanwhile();
    PlacedBulletins placed = writeBulletins(console, plan, newFiles, tally, record);
    const PauseStart long_ago{};  // the pause long over: finishBulletins does not wait
    finishBulletins(console, plan, placed, long_ago);
  } catch (const Failure& failure) {
    return failure;
  }
  return std::nullopt;
}

// The inode of `path` (links followed); 0 when it is missing.
inline ino_t inode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace wktally_test
