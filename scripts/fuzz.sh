#!/bin/sh
# Builds the fuzz target and runs it: first every input kept in fuzz/regressions, then RUNS new inputs
# grown from a scratch copy of fuzz/corpus (the kept corpus is never written to).
#
#   scripts/fuzz.sh [RUNS] [more libFuzzer options...]     RUNS defaults to 100000
#
# Exits non-zero when an input crashes or trips a sanitizer; the input is saved as
# build-fuzz/artifacts/crash-* (keep it in fuzz/regressions once it is understood).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-100000}
[ $# -gt 0 ] && shift

cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

fuzzer=$root/build-fuzz/tally_fuzz
artifacts=$root/build-fuzz/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM
cp -R fuzz/corpus/. "$scratch"/

# The kept regressions, each on its own, so that a failure names its input.
for input in fuzz/regressions/*; do
  [ -f "$input" ] || continue
  "$fuzzer" "$input" 2>"$scratch.log" || { cat "$scratch.log" >&2; rm -f "$scratch.log"; exit 1; }
done
rm -f "$scratch.log"

# New inputs go to the first directory, the scratch copy; the regressions seed the run as well.
status=0
"$fuzzer" -runs="$runs" -artifact_prefix="$artifacts/" -print_final_stats=1 "$@" \
  "$scratch" fuzz/regressions || status=$?
if [ "$status" -ne 0 ]; then
  echo "fuzz.sh: tally_fuzz failed (status $status); inputs in $artifacts" >&2
fi
exit "$status"
