#!/usr/bin/env bash
# Runs wktally where its bulletins, or a directory on their path, differ in case from the name
# given, in a directory of a few entries and in one of thousands, and traces its directory
# listings with strace.  Either directory is listed, and the bulletins found are the first entry
# in byte order that equals the name ignoring case, a missing one made as given.
#
#   bash tests/lookup_test.sh PATH_TO_WKTALLY
#
# Exits 77 (skipped) when strace is missing or may not trace.
set -u

# shellcheck source-path=SCRIPTDIR source=support/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/support/checks.sh"
take_program "$@"
need_strace "look-up checks"

export LC_ALL=C
scratch_root lookup
root=$(cd "$root" && pwd -P) # strace -y prints resolved paths
# Far more entries than a board keeps beside its bulletins.
large=10000

# The cases: name | other files | entries made first (a trailing / for a directory) | argument |
# "listed" (the working directory) | each bulletin and the count it must show (1:
# rewritten by the run; torn: the empty file made first, untouched; none: not there).
cases=(
    "small_dir_listed|0|weekly.ans weekly.asc|weekly|listed|weekly.ans:1 weekly.asc:1 WEEKLY.ANS:none"
    "large_dir_listed|$large|weekly.ans weekly.asc|weekly|listed|weekly.ans:1 weekly.asc:1 WEEKLY.ANS:none"
    "first_in_byte_order|$large|weekly.ans Weekly.ans weekly.ASC|weekly|listed|Weekly.ans:1 weekly.ans:torn weekly.ASC:1"
    "missing_made_as_given|$large|weekly.an|weekly|listed|WEEKLY.ANS:1 WEEKLY.ASC:1 weekly.an:torn"
    "directory_on_the_path|$large|Text/ Text/weekly.ans|text/weekly|listed|Text/weekly.ans:1 Text/WEEKLY.ASC:1"
)

for entry in "${cases[@]}"; do
    IFS='|' read -r t others made argument how expected <<<"$entry"
    dir=$root/$t
    mkdir "$dir" || exit 2
    if [ "$others" -gt 0 ]; then (cd "$dir" && seq -f 'msg%06g.txt' 1 "$others" | xargs touch); fi
    for name in $made; do
        case $name in
        */) mkdir "$dir/$name" ;;
        *) : >"$dir/$name" ;;
        esac
    done
    (cd "$dir" && strace -f -y -e trace=getdents64 -o "$root/$t.trace" "$prog" "$argument" \
        </dev/null >/dev/null 2>&1)
    listings=$(grep -c "getdents64([0-9]*<$dir>" "$root/$t.trace")
    observed="not listed"
    if [ "$listings" -gt 0 ]; then observed=listed; fi
    check "$t: working directory $how" "$how" "$observed"
    shown=""
    for want in $expected; do shown+="${want%%:*}:$(bulletin_count "$dir/${want%%:*}") "; done
    check "$t: bulletins" "$expected" "${shown% }"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
