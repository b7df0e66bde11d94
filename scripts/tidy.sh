#!/usr/bin/env bash
# Runs clang-tidy, by the repository's .clang-tidy, over the program's sources listed below, with
# the compile commands of a configured build directory (CMake writes compile_commands.json there).
#
#   bash scripts/tidy.sh [BUILD_DIR]      BUILD_DIR defaults to build-ci (cmake --preset ci)
#
# Prints every finding and exits 1 when there is one (the configuration makes each an error). The
# sources in src/ that are not listed yet are named on one closing note; add a file to the list
# once clang-tidy finds nothing in it.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-ci}
cd "$root"

checked=(
  src/bulletin/bulletin.cpp
  src/bulletin/chart.cpp
  src/bulletin/chart_test.cpp
  src/bulletin/new_file.cpp
  src/bulletin/place.cpp
  src/bulletin/place_test.cpp
  src/bulletin/replacement.cpp
  src/bulletin/replacement_test.cpp
  src/bulletin/rewrite.cpp
  src/bulletin/target.cpp
  src/files/case_blind.cpp
  src/files/case_blind_test.cpp
  src/run/command.cpp
  src/run/command_test.cpp
  src/run/console.cpp
  src/run/console_test.cpp
  src/run/console_write.cpp
  src/run/failure.cpp
  src/run/failure_test.cpp
  src/files/files.cpp
  src/files/files_test.cpp
  src/files/lock_file.cpp
  src/files/lock_file_test.cpp
  src/run/main.cpp
  src/run/run.cpp
  src/run/signal_hold.cpp
  src/files/system.cpp
  src/files/system_fake.cpp
  src/run/terminal.cpp
  src/files/trust.cpp
  src/files/trust_test.cpp
  src/files/waiting_test.cpp
  src/files/waiting.cpp
  src/files/walk.cpp
  src/files/walk_test.cpp
  src/tally/tally_file.cpp
  src/tally/tally_file_test.cpp
  src/tally/tally_file_fake_test.cpp
  src/tally/tally_lock.cpp
  src/tally/tally_record.cpp
  src/tally/tally_record_test.cpp
  src/tally/today.cpp
  src/tally/today_test.cpp
  src/tally/weekday.cpp
  src/tally/weekday_test.cpp
)

command -v clang-tidy >/dev/null || {
  echo "tidy: clang-tidy not installed (bash scripts/setup.sh style)" >&2
  exit 1
}
[ -f "$build/compile_commands.json" ] || {
  echo "tidy: no $build/compile_commands.json: configure it first (cmake --preset ci)" >&2
  exit 1
}

# One clang-tidy per source, as many at once as the machine has processors; its counts of
# warnings suppressed in system headers are left out.
status=0
printf '%s\n' "${checked[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2> >(grep -v ' warnings\? generated\.$' >&2) ||
  status=1

mapfile -t unlisted < <(comm -23 <(find src -name '*.cpp' | sort) <(printf '%s\n' "${checked[@]}" | sort))
if [ ${#unlisted[@]} -gt 0 ]; then
  echo "tidy: not checked yet: ${unlisted[*]}"
fi
if [ "$status" -ne 0 ]; then
  echo "tidy: clang-tidy found something (above)" >&2
else
  echo "tidy: ${#checked[@]} sources, nothing found"
fi
exit "$status"
