# shellcheck shell=bash
# What the shell tests share: the program under test (with leak checking off), the ok/FAIL lines
# and counts, waiting for a condition, a run bounded in time (reported before it is killed), and
# what a run left in a directory, and whether strace may trace; sourced. Each script ends with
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

# need_strace CHECKS: exits 77 (skipped), saying why, unless strace is installed and may trace
# here; CHECKS names the checks skipped.
need_strace() {
    if ! command -v strace >/dev/null 2>&1; then
        echo "strace is not installed; skipping the $1" >&2
        exit 77
    fi
    if ! strace -f -o /dev/null true 2>/dev/null; then
        echo "strace may not trace here (ptrace not permitted); skipping the $1" >&2
        exit 77
    fi
}

# Leak checking is off for every run of the program (in a sanitized build): LeakSanitizer stops
# the exiting run with ptrace to scan it, which strace cannot share and which a stop signal landing
# just then turns into a run that never ends. $quiet_leaks holds the two settings, for a run under
# an environment of its own (env -i).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}detect_leaks=0"
# shellcheck disable=SC2034 # read by the scripts that source this file
quiet_leaks=("ASAN_OPTIONS=$ASAN_OPTIONS" "LSAN_OPTIONS=$LSAN_OPTIONS")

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

# children_of PID: the processes whose parent is PID, one a line (read from /proc/N/stat: the
# field after the state, which follows the last ')').
children_of() {
    local path stat ppid
    for path in /proc/[0-9]*/stat; do
        stat=$(cat "$path" 2>/dev/null) || continue
        read -r _ ppid _ <<<"${stat##*) }"
        if [ "$ppid" = "$1" ]; then
            path=${path%/stat}
            echo "${path#/proc/}"
        fi
    done
}

# process_report PID: what the kernel says PID, each of its threads and its descendants are doing
# (the status lines that say why a process may not go on, where each thread sleeps and, where it
# may be read, its kernel stack), as detail lines of a failure.
process_report() {
    local task child
    [ -d "/proc/$1" ] || return 0
    echo "       process $1:"
    grep -E '^(Name|State|PPid|TracerPid|Uid|SigQ|SigPnd|ShdPnd|SigBlk|SigIgn|SigCgt|Threads):' \
        "/proc/$1/status" 2>/dev/null | sed 's/^/         /'
    for task in "/proc/$1/task/"*; do
        echo "         thread ${task##*/}: $(sed -n 's/^State:[[:space:]]*//p' "$task/status" 2>/dev/null)," \
            "wchan $(cat "$task/wchan" 2>/dev/null)"
        sed 's/^/           /' "$task/stack" 2>/dev/null
    done
    for child in $(children_of "$1"); do process_report "$child"; done
}

# kill_tree PID: kills PID's descendants, then PID.
kill_tree() {
    local child
    for child in $(children_of "$1"); do kill_tree "$child"; done
    kill -s KILL "$1" 2>/dev/null
}

# bounded SECS OUT COMMAND...: runs COMMAND with standard input /dev/null and both output streams
# into the file OUT. One still running after SECS seconds is reported (process_report) and then
# killed with its descendants; the status is then 124, as timeout(1) gives.
bounded() {
    local secs=$1 out=$2 pid i
    shift 2
    "$@" </dev/null >"$out" 2>&1 &
    pid=$!
    for ((i = 0; i < secs * 20; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then
        echo "       $1 did not end within $secs s; before it is killed:"
        process_report "$pid"
        kill_tree "$pid"
        wait "$pid" 2>/dev/null
        return 124
    fi
    wait "$pid"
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
