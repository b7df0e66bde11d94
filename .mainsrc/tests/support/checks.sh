# shellcheck shell=bash
# What the shell tests share: the program under test, the ok/FAIL lines and counts, waiting for a
# condition, and what a run left in a directory; sourced. Each script ends with
#   echo "$passed passed, $failed failed"
# take_program ARGS...: the script's one argument, the program under test, as an absolute path in
# $prog; a wrong call exits 2.
take_program() {
    if [ $# -ne 1 ]; then
        echo "usage: $0 PATH_TO_WKTALLY" >&2
        exit 2
    fi
    if [ ! -x "$1" ]; then
        echo "not an executable: $1" >&2
        exit 2
    fi
    # shellcheck disable=SC2034 # read by the scripts that source this file
    prog=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
}

passed=0
failed=0
# pass NAME
pass() {
    passed=$((passed + 1))
    echo "ok   $1"
}
# fail NAME DETAIL...
fail() {
    failed=$((failed + 1))
    echo "FAIL $1"
    shift
    local line
    for line in "$@"; do printf '       %s\n' "$line"; done
}
# scratch_root NAME: a new scratch directory in $root, removed when the script exits; INT and TERM
# end the script (and so remove it) with the shell's usual status.
scratch_root() {
    root=$(mktemp -d "${TMPDIR:-/tmp}/wktally-$1.XXXXXX") || exit 2
    trap 'rm -rf "$root"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# check NAME EXPECTED ACTUAL
check() {
    if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected: $2" "observed: $3"; fi
}

# wait_for COMMAND...: polls up to 10 s until COMMAND succeeds.
wait_for() {
    local i
    for ((i = 0; i < 200; i++)); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

# What a run left in a directory.
# today_count DIR: the tally's count for today's weekday in DIR (0 when the
# file is missing or short).
today_count() {
    local n
    n=$(od -An -tu4 -j $((10 + 4 * $(date +%w))) -N4 "$1/wktally.dat" 2>/dev/null | tr -d ' ')
    echo "${n:-0}"
}
# bulletin_count FILE: today's count as bulletin FILE shows it ("none" when
# missing, "torn" when it does not end as a whole bulletin does).
bulletin_count() {
    local day
    day=$(date +%A)
    if [ ! -f "$1" ]; then
        echo none
    elif [ "$(tail -c 4 "$1" | od -An -c | tr -d ' ')" != '001P\r\n' ]; then
        echo torn
    else
        sed 's/\x1b\[[0-9;]*m//g' "$1" | tr -d '\r' | awk -v d="$day" '$3 == d && $4 == "Calls" { print $2 }'
    fi
}
# temp_files DIR: the run's temporary files left in DIR.
temp_files() {
    local f out=""
    for f in "$1"/.wktally.*; do [ -e "$f" ] && out+="${f##*/} "; done
    printf '%s' "$out"
}
