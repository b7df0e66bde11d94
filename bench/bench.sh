#!/usr/bin/env bash
# What a counting run of wktally costs, beside two floors measured in the same session.  Not a
# test: it prints figures and passes no judgement.
#
#   bash bench/bench.sh [path/to/wktally]      (default: build/wktally)
#   RUNS=n         runs of each single-run case (default 20)
#   NODES=n        copies started at once in the node cases (default 1024)
#   NODE_RUNS=n    rounds of the node cases (default 3)
#   TWO_CORES=a,b  the processors of the two-core node case (default: the first two this shell
#                  may use)
#   LOOKUP_RUNS=n  rounds of the look-up cases (default 10)
#   VIEW_NODES=n   copies started at once through two FUSE views in the views case (default 64)
#   LOOKUP_SIZES="n..."  other files in the look-up cases' directories (default "300 2000 20000
#                  100000": a board's text directory, and ever larger ones)
#
# Needs gcc (with the static C library, as Debian's gcc has it); strace for the lock figures, GNU
# time (Debian package "time") for peak memory and taskset for the two-core case are used when
# present.
#
# The cases, each in a scratch directory of its own on the file system of ${TMPDIR:-/tmp}, all
# seeded with the same month of calls so that the bulletins have their usual size:
#   noop     bench/noop.c built static: starting and ending a process, the least any run costs
#            (a dynamically linked /bin/true would overstate it with its loader).
#   floor    bench/floor.c built static: a counting run's file work with the fewest system calls,
#            syncs included (see that file), bulletins of the sizes wktally writes.  Measured twice:
#            "pause", sleeping 18/18.2 s counted from the unlock as wktally does, and "no pause",
#            whose wall time is the whole of its work with the syncs in line.
#   wktally  `wktally weekly`, standard input and output /dev/null; and `wktally RESET`, which
#            writes the tally only and does not pause.  The program is copied beside the floors.
# Peak memory is mostly program code that the system maps around each page a run touches, as far
# as it is in the page cache and in the blocks the cache holds it in; so before the memory runs
# the three programs are dropped from the cache and read back alike (dd iflag=nocache, cat): a
# binary written by the linker, by cp, or partly evicted would each show another figure.
# The single runs are interleaved (wktally, noop, floor pause, floor no pause, RESET, ...) so that
# drift of the machine hits all of them alike.  Each run is started by bench/meter.c, which holds
# it at a barrier and releases it, and reads its processor time (user+sys) from wait4 to the
# microsecond; wall time runs from the release to the exit.
#
# Wall time beyond the pause is the wall time minus 0.989011 s, for the runs that pause: what a
# caller waits for on top of the pause.  Since wktally counts its pause from the unlock, its syncs
# fall inside the pause and show here only if they outlast it.  Wall time before the pause (start
# to unlock) and the time the lock is held come from strace timestamps (-ttt -T) of one more
# wktally run and one more floor run per round: the lock is held from the return of the fcntl that
# takes it to the fcntl that releases it.  Only execve, fcntl and the syncs are traced, and with
# --seccomp-bpf strace stops the process at those calls alone: none falls inside the locked
# section, so its figure is the same whatever calls the section makes, and strace adds only the
# time it takes to let the process go on after the lock (the floor pays the same).  The floor also
# times its own locked section without strace (floor.c "report"), which shows that cost, and an
# empty locked section (floor.c "empty": lock, unlock) is traced each round too, so that each
# round's figures less its empty section give the locked work itself, paired.  Without
# --seccomp-bpf every call stops the process and the figures say so.
#
# N nodes at once: N copies started together in one directory, wall time from their release to
# the last exit, beside N floors that pause the same way; each round runs both, in turn first, on
# every processor and then on two (taskset).  Every copy must count its call.
#
# Case-blind look-up: `wktally weekly` in a directory of 300, 2,000, 20,000 and 100,000 other files,
# where the bulletins are weekly.ans and weekly.asc (found ignoring case) or WEEKLY.ANS and
# WEEKLY.ASC (found as given), and the floor, no pause, in the second: processor time of each,
# interleaved.
#
# N nodes through two FUSE views (bindfs, as root, when it is installed): one board directory
# seen through two views whose locks are each view's own, as two machines that mount one share
# without locks; half the copies start in each, at once; wall time from the release to the last
# exit of either half, beside the floor through the same views (which takes no lock file and so
# loses calls there: a floor of the time only).  Every wktally copy must count its call.
#
# 12 nodes with bulletins rewritten in place (each hard-linked into a second directory): a round
# of 12 copies with nobody else at the bulletins, and one while bench/reader.c holds a read lock on
# both, as any user who may read them can; in turn first.  A reader's lock is not the boards' to
# wait for, so the two should take about as long.
set -u
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
prog=${1:-$here/../build/wktally}
if [ ! -x "$prog" ]; then
    echo "not an executable: $prog (build it first)" >&2
    exit 2
fi
prog=$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")
runs=${RUNS:-20}
nodes=${NODES:-1024}
node_runs=${NODE_RUNS:-3}
lookup_runs=${LOOKUP_RUNS:-10}
view_nodes=${VIEW_NODES:-64}
read -r -a lookup_sizes <<<"${LOOKUP_SIZES:-300 2000 20000 100000}"
pause_us=989011 # 18 ticks of the 18.2 Hz timer

work=$(mktemp -d "${TMPDIR:-/tmp}/wktally-bench.XXXXXX") || exit 2
views=()
# Unmounts the FUSE views, if any, then removes the scratch directories.
cleanup() {
    local v
    for v in "${views[@]}"; do fusermount3 -u -z "$v" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
out=$work/out
bin=$work/bin
mkdir "$out" "$bin" || exit 2

for tool in noop floor meter reader; do
    if ! cc -O2 -static -o "$bin/$tool" "$here/$tool.c"; then
        echo "cannot build $here/$tool.c statically (gcc and the static C library needed)" >&2
        exit 2
    fi
done
meter=$bin/meter
cp "$prog" "$bin/wktally" || exit 2
prog=$bin/wktally

tracer=()
if command -v strace >/dev/null 2>&1 && strace -f -o /dev/null true 2>/dev/null; then
    tracer=(strace -f -ttt -T)
    if strace -f --seccomp-bpf -o /dev/null true 2>/dev/null; then tracer+=(--seccomp-bpf); fi
    tracer+=(-e "trace=execve,fcntl,fsync,fdatasync")
fi
gtime=""
if /usr/bin/time -f %M -o /dev/null true 2>/dev/null; then gtime=/usr/bin/time; fi
# The two processors of the two-core case: the first two of this shell's.
two_cores=${TWO_CORES:-}
if [ -z "$two_cores" ] && command -v taskset >/dev/null 2>&1; then
    two_cores=$(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
        awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }' | head -2 | paste -sd,)
fi

# A month of calls (Sunday first), as a board has it after a while.
seed() {
    local c
    {
        printf '12-01-2026'
        # shellcheck disable=SC2059 # the format is the byte to write
        for c in 31 52 48 45 50 61 38; do printf "\\x$(printf %02x "$c")\\x00\\x00\\x00"; done
    } >"$1/wktally.dat"
}
calls() {
    od -An -v -j 10 -N 28 -t d4 "$1/wktally.dat" |
        awk '{ for (i = 1; i <= NF; i++) s += $i } END { print s + 0 }'
}
for d in wktally floor noop reset twktally tfloor tempty nwktally nfloor inplace; do
    mkdir "$work/$d" && seed "$work/$d"
done
# The look-up directories: N empty files of other names each, then the bulletins in one case or
# the other (made by a first run).
for n in "${lookup_sizes[@]}"; do
    for c in blind exact; do
        mkdir "$work/$c$n" && seed "$work/$c$n" &&
            (cd "$work/$c$n" && seq -f 'msg%06g.txt' 1 "$n" | xargs touch) || exit 2
    done
done

# in DIR COMMAND...: runs COMMAND in DIR with no terminal and no output.
run_in() {
    local dir=$1
    shift
    (cd "$dir" && "$@" </dev/null >/dev/null 2>&1)
}

# A first run makes the bulletins; the floor then writes the same sizes.
for d in wktally twktally nwktally inplace; do run_in "$work/$d" "$prog" weekly; done
mkdir "$work/inplace-show" &&
    ln "$work/inplace/WEEKLY.ANS" "$work/inplace/WEEKLY.ASC" "$work/inplace-show/" || exit 2
for n in "${lookup_sizes[@]}"; do
    (cd "$work/blind$n" && : >weekly.ans && : >weekly.asc) && run_in "$work/blind$n" "$prog" weekly
    run_in "$work/exact$n" "$prog" weekly
done
# Two FUSE views of one board directory, for the views case.
if [ "$(id -u)" -eq 0 ] && [ -w /dev/fuse ] && command -v bindfs >/dev/null 2>&1 &&
    command -v fusermount3 >/dev/null 2>&1; then
    mkdir "$work/views" "$work/vfloor" "$work/view-a" "$work/view-b" "$work/vfloor-a" \
        "$work/vfloor-b" && seed "$work/views" && seed "$work/vfloor" || exit 2
    for v in a b; do
        bindfs -o allow_other "$work/views" "$work/view-$v" && views+=("$work/view-$v")
        bindfs -o allow_other "$work/vfloor" "$work/vfloor-$v" && views+=("$work/vfloor-$v")
    done
    if [ ${#views[@]} -eq 4 ]; then run_in "$work/view-a" "$prog" weekly; else views=(); fi
fi
ansi_size=$(stat -c %s "$work/wktally/WEEKLY.ANS")
plain_size=$(stat -c %s "$work/wktally/WEEKLY.ASC")
floor=("$bin/floor" "$ansi_size" "$plain_size")
for d in floor tfloor nfloor; do run_in "$work/$d" "${floor[@]}"; done
run_in "$work/noop" "$bin/noop"

# lock_figures TRACE: in microseconds from one strace log: the count's lock held (the lock from
# byte 0: the floor's whole-file lock, wktally's on the record), the start to its unlock, the
# unlock to the return of the last sync ("nan" when none), and wktally's bulletins' lock held (the
# lock after the record; "nan" for the floor, which has none).
lock_figures() {
    awk '
        { ts = $2 + 0; d = $NF; gsub(/[<>]/, "", d); d += 0 }
        / execve\(/ && !start { start = ts }
        / fcntl\(/ && /F_WRLCK/ && /l_start=0,/ && / = 0 </ && !locked { locked = ts + d }
        / fcntl\(/ && /F_UNLCK/ && /l_start=0,/ && locked && !unlocked { unlocked = ts }
        / fcntl\(/ && /F_WRLCK/ && !/l_start=0,/ && / = 0 </ && !blocked { blocked = ts + d }
        / fcntl\(/ && /F_UNLCK/ && !/l_start=0,/ && blocked { bunlocked = ts }
        / f(data)?sync\(/ && unlocked { synced = ts + d }
        END {
            if (!locked || !unlocked) { print "nan nan nan nan"; exit }
            printf "%.0f %.0f ", (unlocked - locked) * 1e6, (unlocked - start) * 1e6
            if (synced) printf "%.0f ", (synced - unlocked) * 1e6; else printf "nan "
            if (blocked && bunlocked) printf "%.0f\n", (bunlocked - blocked) * 1e6; else print "nan"
        }' "$1"
}
traced() {
    local dir=$1 name=$2
    shift 2
    run_in "$dir" "${tracer[@]}" -o "$work/trace" "$@"
    lock_figures "$work/trace" >>"$out/$name.lock"
}

for ((i = 0; i < runs; i++)); do
    run_in "$work/wktally" "$meter" "$out/wktally" "$prog" weekly
    run_in "$work/noop" "$meter" "$out/noop" "$bin/noop"
    run_in "$work/floor" "$meter" "$out/floor-pause" "${floor[@]}" pause
    run_in "$work/floor" "$meter" "$out/floor-nopause" "${floor[@]}"
    (cd "$work/floor" && "${floor[@]}" report </dev/null 2>/dev/null) >>"$out/floor.held"
    run_in "$work/reset" "$meter" "$out/reset" "$prog" RESET
    if [ ${#tracer[@]} -gt 0 ]; then
        traced "$work/twktally" wktally "$prog" weekly
        traced "$work/tfloor" floor "${floor[@]}"
        traced "$work/tempty" empty "${floor[@]}" empty
    fi
done

# Peak memory: GNU time's %M over 5 runs each, or else wait4's ru_maxrss over all runs (the same
# figure: GNU time takes it from wait4 too).  It varies by a few hundred KiB from run to run with
# the pages of the program file that happen to be mapped.
for f in "$prog" "$bin/noop" "$bin/floor"; do
    dd if="$f" iflag=nocache count=0 status=none && cat "$f" >/dev/null
done
if [ -n "$gtime" ]; then
    for ((i = 0; i < 5; i++)); do
        for c in wktally noop floor-pause reset; do
            case $c in
            wktally) run_in "$work/wktally" "$gtime" -f %M -o "$out/m" "$prog" weekly ;;
            reset) run_in "$work/reset" "$gtime" -f %M -o "$out/m" "$prog" RESET ;;
            noop) run_in "$work/noop" "$gtime" -f %M -o "$out/m" "$bin/noop" ;;
            *) run_in "$work/floor" "$gtime" -f %M -o "$out/m" "${floor[@]}" ;;
            esac
            cat "$out/m" >>"$out/$c.mem"
        done
    done
else
    for c in wktally noop floor-pause reset; do awk '{ print $3 }' "$out/$c" >"$out/$c.mem"; done
fi
cp "$out/floor-pause.mem" "$out/floor-nopause.mem"

# The node cases: "all" on every processor this shell may use, "two" on two of them.
node_cases=(all)
if [ -n "$two_cores" ]; then node_cases+=(two); fi
declare -A counted
# Rounds alternate which goes first: a round's syncs can slow the file system for the next one.
for ((i = 0; i < node_runs; i++)); do
    for k in "${node_cases[@]}"; do
        pin=()
        if [ "$k" = two ]; then pin=(taskset -c "$two_cores"); fi
        order=(wktally floor)
        if ((i % 2)); then order=(floor wktally); fi
        for c in "${order[@]}"; do
            if [ "$c" = floor ]; then
                run_in "$work/nfloor" "${pin[@]}" "$meter" -n "$nodes" "$out/n$k-floor" "${floor[@]}" pause
                continue
            fi
            before=$(calls "$work/nwktally")
            run_in "$work/nwktally" "${pin[@]}" "$meter" -n "$nodes" "$out/n$k-wktally" "$prog" weekly
            counted[$k]="${counted[$k]:-}$(($(calls "$work/nwktally") - before)) "
        done
    done
done

declare -A counted_inplace
for ((i = 0; i < node_runs; i++)); do
    order=(alone reader)
    if ((i % 2)); then order=(reader alone); fi
    for c in "${order[@]}"; do
        reader_pid=""
        if [ "$c" = reader ]; then
            coproc READER { "$bin/reader" "$work/inplace/WEEKLY.ANS" "$work/inplace/WEEKLY.ASC"; }
            # shellcheck disable=SC2153 # READER_PID is set by coproc
            reader_pid=$READER_PID
            read -r _ <&"${READER[0]}" || { echo "the reader could not lock the bulletins" >&2; exit 2; }
        fi
        before=$(calls "$work/inplace")
        run_in "$work/inplace" "$meter" -n 12 "$out/n12-$c" "$prog" weekly
        counted_inplace[$c]="${counted_inplace[$c]:-}$(($(calls "$work/inplace") - before)) "
        if [ -n "$reader_pid" ]; then
            kill "$reader_pid"
            wait "$reader_pid" 2>/dev/null
        fi
    done
done

# The views case: half the copies through each view, both halves released at once.
declare -A counted_views
# at_once_through DIR NAME COMMAND...: NAME's wall time, the later of the two halves, from COMMAND
# started view_nodes/2 at a time through DIR-a and DIR-b together.
at_once_through() {
    local dir=$1 name=$2
    shift 2
    (cd "$dir-a" && "$meter" -n $((view_nodes / 2)) "$out/$name-a" "$@" </dev/null >/dev/null 2>&1) &
    (cd "$dir-b" && "$meter" -n $((view_nodes / 2)) "$out/$name-b" "$@" </dev/null >/dev/null 2>&1) &
    wait
    paste -d ' ' <(tail -1 "$out/$name-a") <(tail -1 "$out/$name-b") |
        awk '{ print ($1 > $3 ? $1 : $3), $2 + $4 }' >>"$out/$name"
}
for ((i = 0; i < node_runs && ${#views[@]} > 0; i++)); do
    order=(wktally floor)
    if ((i % 2)); then order=(floor wktally); fi
    for c in "${order[@]}"; do
        if [ "$c" = floor ]; then
            at_once_through "$work/vfloor" views-floor "${floor[@]}" pause
            continue
        fi
        before=$(calls "$work/views")
        at_once_through "$work/view" views-wktally "$prog" weekly
        counted_views[$c]="${counted_views[$c]:-}$(($(calls "$work/views") - before)) "
    done
done

# The look-up cases, interleaved (runs at once would slow each other's file work).
for ((i = 0; i < lookup_runs; i++)); do
    for n in "${lookup_sizes[@]}"; do
        run_in "$work/blind$n" "$meter" "$out/blind$n" "$prog" weekly
        run_in "$work/exact$n" "$meter" "$out/exact$n" "$prog" weekly
        run_in "$work/exact$n" "$meter" "$out/floor$n" "${floor[@]}"
    done
done

# stats FILE COLUMN [SUBTRACT]: "min median" of a column less SUBTRACT, microseconds in,
# milliseconds out; "- -" when there is nothing.
stats() {
    awk -v c="$2" -v s="${3:-0}" '$c != "nan" { print $c - s }' "$1" 2>/dev/null | sort -g |
        awk '{ v[NR] = $1 } END {
            if (!NR) { print "- -"; exit }
            printf "%.3f %.3f\n", v[1] / 1000, v[int((NR + 1) / 2)] / 1000 }'
}
# pairwise OP "A B" "C D": "A-C B-D" (OP -), "A+C B+D" (OP +) or "A/C B/D" (OP /).
pairwise() {
    awk -v op="$1" -v a="$2" -v b="$3" 'BEGIN {
        split(a, x); split(b, y)
        if (x[1] == "-" || y[1] == "-") { print "- -"; exit }
        if (op == "-") printf "%.3f %.3f\n", x[1] - y[1], x[2] - y[2]
        else if (op == "+") printf "%.3f %.3f\n", x[1] + y[1], x[2] + y[2]
        else if (y[1] > 0 && y[2] > 0) printf "%.2fx %.2fx\n", x[1] / y[1], x[2] / y[2]
        else print "- -" }'
}
# paired FILE_A FILE_B COLUMN: "min median" of COLUMN's ratio A/B taken line by line (the runs of
# one round side by side), as "0.12x"; "- -" when there is nothing.
paired() {
    paste -d ' ' "$1" "$2" 2>/dev/null |
        awk -v c="$3" '{ n = NF / 2; a = $c; b = $(c + n)
            if (a != "nan" && b != "nan" && b > 0) print a / b }' | sort -g |
        awk '{ v[NR] = $1 } END {
            if (!NR) { print "- -"; exit }
            printf "%.2fx %.2fx\n", v[1], v[int((NR + 1) / 2)] }'
}
# row LABEL PAIR... [-- TEXT]: one line of a table; each "min median" pair takes two columns,
# TEXT follows as it is.
row() {
    local label=$1 a b line
    shift
    line=$(printf '%-32s' "$label")
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        read -r a b <<<"$1"
        line+=$(printf ' %8s %8s' "$a" "${b:-}")
        shift
    done
    [ $# -gt 1 ] && line+="  $2"
    printf '%s\n' "$line"
}
# heading TITLE...: column titles, each over a pair of columns, then "min median" under each.
heading() {
    local title line under
    line=$(printf '%-32s' "")
    under=$line
    for title in "$@"; do
        line+=$(printf ' %17s' "$title")
        under+=$(printf ' %8s %8s' min median)
    done
    printf '%s\n%s\n' "$line" "$under"
}
# kib FILE: "min median" of the numbers in FILE, as they are.
kib() { sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR) print v[1], v[int((NR + 1) / 2)]; else print "- -" }'; }

fs=$(df -T "$work" | awk 'NR == 2 { print $2 " (" $1 " on " $7 ")" }')
echo "wktally:   $prog"
echo "machine:   $(nproc) cores, $(uname -sr); scratch dirs on $fs"
echo "bulletins: $ansi_size + $plain_size bytes; RUNS=$runs, interleaved; ms, min and median"
echo
echo "per run, ms"
heading "user+sys" "wall" "beyond the pause" "peak memory KiB"
declare -A cpu wall beyond mem
for c in noop floor-nopause floor-pause reset wktally; do
    cpu[$c]=$(stats "$out/$c" 2)
    wall[$c]=$(stats "$out/$c" 1)
    beyond[$c]="- -"
    case $c in floor-pause | wktally) beyond[$c]=$(stats "$out/$c" 1 "$pause_us") ;; esac
    mem[$c]=$(kib "$out/$c.mem")
    case $c in
    noop) label="noop (static C)" ;;
    floor-nopause) label="floor, no pause (syncs in line)" ;;
    floor-pause) label="floor, pause from the unlock" ;;
    reset) label="wktally RESET (no pause)" ;;
    wktally) label="wktally weekly" ;;
    esac
    row "$label" "${cpu[$c]}" "${wall[$c]}" "${beyond[$c]}" "${mem[$c]}"
done
row "wktally - floor (pause)" "$(pairwise - "${cpu[wktally]}" "${cpu[floor-pause]}")" \
    "$(pairwise - "${wall[wktally]}" "${wall[floor-pause]}")" \
    "$(pairwise - "${beyond[wktally]}" "${beyond[floor-pause]}")" \
    "$(pairwise - "${mem[wktally]}" "${mem[floor-pause]}")"
row "wktally / floor (pause)" "$(pairwise / "${cpu[wktally]}" "${cpu[floor-pause]}")" "- -" \
    "$(pairwise / "${beyond[wktally]}" "${beyond[floor-pause]}")" \
    "$(pairwise / "${mem[wktally]}" "${mem[floor-pause]}")"
if [ -n "$gtime" ]; then how="GNU time %M, 5 runs"; else how="wait4's ru_maxrss (no GNU time)"; fi
echo "(beyond the pause: wall - 989.011 ms; peak memory: $how)"
bad=$(cat "$out/noop" "$out/floor-nopause" "$out/floor-pause" "$out/reset" "$out/wktally" |
    awk '$4 != 0' | wc -l)
if [ "$bad" -gt 0 ]; then echo "($bad runs did not exit with status 0)"; fi

echo
if [ ${#tracer[@]} -gt 0 ]; then
    echo "under strace, per run, ms (wktally: the count's lock; the floor's covers all its work)"
    heading "lock held" "start to unlock" "unlock to sync" "bulletins' lock"
    declare -A held before
    for c in floor wktally; do
        held[$c]=$(stats "$out/$c.lock" 1)
        before[$c]=$(stats "$out/$c.lock" 2)
        row "$c" "${held[$c]}" "${before[$c]}" "$(stats "$out/$c.lock" 3)" \
            "$(stats "$out/$c.lock" 4)"
    done
    row "wktally - floor" "$(pairwise - "${held[wktally]}" "${held[floor]}")" \
        "$(pairwise - "${before[wktally]}" "${before[floor]}")"
    row "wktally / floor" "$(pairwise / "${held[wktally]}" "${held[floor]}")" \
        "$(pairwise / "${before[wktally]}" "${before[floor]}")"
    row "wktally / floor, paired" "$(paired "$out/wktally.lock" "$out/floor.lock" 1)" \
        "$(paired "$out/wktally.lock" "$out/floor.lock" 2)" -- "(each round's two runs)"
    row "empty locked section" "$(stats "$out/empty.lock" 1)" -- "(floor.c empty: strace's own cost)"
    # Each round's lock figures less that round's empty section: the locked work itself.
    for c in floor wktally; do
        paste -d ' ' "$out/$c.lock" "$out/empty.lock" |
            awk '{ n = NF / 2; print ($1 == "nan" || $(1 + n) == "nan") ? "nan" : $1 - $(1 + n) }' \
                >"$out/$c.net"
    done
    row "wktally / floor, net, paired" "$(paired "$out/wktally.net" "$out/floor.net" 1)" -- \
        "(each less its round's empty section)"
    row "floor without strace" "$(stats "$out/floor.held" 1)" -- "(floor.c's own clock)"
    if [[ " ${tracer[*]} " == *" --seccomp-bpf "* ]]; then
        echo "(${tracer[*]:0:4} --seccomp-bpf: no call stopped inside the locked section)"
    else
        echo "(${tracer[*]:0:4}, no --seccomp-bpf: every call stops, and the lock figures grow with them)"
    fi
else
    echo "lock held: strace not available or not permitted (apt-get install strace)"
fi

echo
echo "$nodes runs at once in one dir, s"
heading "wall"
for k in "${node_cases[@]}"; do
    declare -A together=()
    where="all $(nproc) cores"
    if [ "$k" = two ]; then where="cores $two_cores"; fi
    for c in floor wktally; do
        together[$c]=$(stats "$out/n$k-$c" 1 | awk '{ printf "%.3f %.3f\n", $1 / 1000, $2 / 1000 }')
        extra="failed runs: $(awk '{ s += $2 } END { printf "%d", s }' "$out/n$k-$c")"
        if [ "$c" = wktally ]; then extra+=", calls counted per round: ${counted[$k]% }"; fi
        row "$where, $c" "${together[$c]}" -- "$extra"
    done
    row "$where, wktally / floor" "$(pairwise / "${together[wktally]}" "${together[floor]}")"
done
if [ -z "$two_cores" ]; then echo "(two cores: taskset not found)"; fi
echo "(NODE_RUNS=$node_runs rounds; from the release of all $nodes to the last exit)"

echo
echo "$view_nodes runs at once through two FUSE views of one directory, half in each, s"
if [ ${#views[@]} -gt 0 ]; then
    heading "wall"
    declare -A through=()
    for c in floor wktally; do
        through[$c]=$(stats "$out/views-$c" 1 | awk '{ printf "%.3f %.3f\n", $1 / 1000, $2 / 1000 }')
        extra="failed runs: $(awk '{ s += $2 } END { printf "%d", s }' "$out/views-$c")"
        if [ "$c" = wktally ]; then extra+=", calls counted per round: ${counted_views[$c]% }"; fi
        row "two views, $c" "${through[$c]}" -- "$extra"
    done
    row "two views, wktally / floor" "$(pairwise / "${through[wktally]}" "${through[floor]}")"
    echo "(NODE_RUNS=$node_runs rounds; the floor takes no lock file, so it loses calls there)"
else
    echo "not measured: needs root, /dev/fuse, bindfs and fusermount3 (apt-get install bindfs fuse3)"
fi

echo
echo "12 runs at once, bulletins rewritten in place, s"
heading "wall"
declare -A inplace=()
for c in alone reader; do
    inplace[$c]=$(stats "$out/n12-$c" 1 | awk '{ printf "%.3f %.3f\n", $1 / 1000, $2 / 1000 }')
    case $c in
    alone) label="12 wktally, no reader" ;;
    reader) label="12 wktally, a reader's lock" ;;
    esac
    row "$label" "${inplace[$c]}" -- "failed runs: $(awk '{ s += $2 } END { printf "%d", s }' \
        "$out/n12-$c"), calls counted per round: ${counted_inplace[$c]% }"
done
row "with a reader / without" "$(pairwise / "${inplace[reader]}" "${inplace[alone]}")"
echo "(NODE_RUNS=$node_runs rounds; the reader holds a read lock on both bulletins)"

echo
echo "case-blind look-up, user+sys per run, ms"
heading "exact" "case-blind" "blind - exact" "floor, no pause"
for n in "${lookup_sizes[@]}"; do
    exact=$(stats "$out/exact$n" 2)
    blind=$(stats "$out/blind$n" 2)
    row "$n other files" "$exact" "$blind" "$(pairwise - "$blind" "$exact")" \
        "$(stats "$out/floor$n" 2)"
done
bad=$(cat "$out"/exact* "$out"/blind* | awk '$4 != 0' | wc -l)
if [ "$bad" -gt 0 ]; then echo "($bad runs did not exit with status 0)"; fi
echo "(LOOKUP_RUNS=$lookup_runs rounds; exact: WEEKLY.ANS and WEEKLY.ASC, case-blind: weekly.ans and"
echo " weekly.asc, the floor in the first directory)"
