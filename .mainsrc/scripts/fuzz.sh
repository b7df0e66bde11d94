#!/usr/bin/env bash
# Builds the fuzz target and runs it: first every input kept in fuzz/regressions, then RUNS new inputs
# grown from a scratch copy of fuzz/corpus (the kept corpus is never written to).
#
#   bash scripts/fuzz.sh [RUNS] [more libFuzzer options...]     RUNS defaults to 100000
#
# libFuzzer's own output goes to build-fuzz/fuzz.log; the script prints one verdict line, such as
# "fuzz: 100000 inputs in 6 s, no crash". When an input crashes or trips a sanitizer it names the
# input, saved as build-fuzz/artifacts/crash-* (keep it in fuzz/regressions once it is understood),
# and exits 1.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-100000}
[ $# -gt 0 ] && shift

cd "$root"
log=build-fuzz/fuzz.log
mkdir -p build-fuzz
if ! { cmake --preset fuzz && cmake --build --preset fuzz; } >build-fuzz/build.log 2>&1; then
  cat build-fuzz/build.log >&2
  echo "fuzz: the fuzz target did not build (needs clang: bash scripts/setup.sh fuzz)" >&2
  exit 1
fi

fuzzer=build-fuzz/tally_fuzz
artifacts=build-fuzz/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -R fuzz/corpus/. "$scratch"/
start=$(date +%s%N)
seconds() { awk -v ns=$(($(date +%s%N) - start)) 'BEGIN { printf "%.0f", ns / 1e9 }'; }

# The kept regressions, each on its own, so that a failure names its input.
: >"$log"
for input in fuzz/regressions/*; do
  [ -f "$input" ] || continue
  if ! "$fuzzer" "$input" >>"$log" 2>&1; then
    echo "fuzz: kept input $input fails again; see $log" >&2
    exit 1
  fi
done

# New inputs go to the first directory, the scratch copy; the regressions seed the run as well.
status=0
"$fuzzer" -runs="$runs" -artifact_prefix="$artifacts/" -print_final_stats=1 "$@" \
  "$scratch" fuzz/regressions >>"$log" 2>&1 || status=$?
inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
if [ "$status" -eq 0 ]; then
  echo "fuzz: ${inputs:-$runs} inputs in $(seconds) s, no crash"
  exit 0
fi
crash=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
echo "fuzz: failed after $(seconds) s (status $status): input ${crash:-not saved}; see $log" >&2
exit 1
