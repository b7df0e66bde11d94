#!/usr/bin/env bash
# Rough speed and memory figures for wktally, each beside /bin/true measured
# the same way.  Not a test: it prints figures and passes no judgement.
#
#   bash bench/bench.sh [path/to/wktally]      (default: build/wktally)
#
# Optional helpers: GNU time (Debian package "time") for peak RSS, strace for
# the length of the pause, perf for the start-up cost.  RUNS=n sets the number
# of runs a median is taken over (default 20).
set -u
export LC_ALL=C
if [ -z "${EPOCHREALTIME:-}" ]; then
    echo "needs bash 5 or later" >&2
    exit 2
fi

prog=${1:-$(dirname "$0")/../build/wktally}
if [ ! -x "$prog" ]; then
    echo "not an executable: $prog (build it first)" >&2
    exit 2
fi
prog=$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")
runs=${RUNS:-20}
pause_s=0.989011 # 18 ticks of the 18.2 Hz timer

work=$(mktemp -d "${TMPDIR:-/tmp}/wktally-bench.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2

gtime=""
if /usr/bin/time -f %M -o /dev/null true 2>/dev/null; then
    gtime=/usr/bin/time
else
    echo "note: GNU time not found, no peak RSS (apt-get install time)"
fi

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "nan" }'; }
# Children's user+sys so far, in ms, from this shell's "times" (not in a
# subshell: that would count only its own children).
children_cpu_ms() {
    times >"$work/times"
    awk 'NR == 2 { n = 0
        for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); n += a[1] * 60 + a[2] }
        printf "%.0f\n", n * 1000 }' "$work/times"
}

# measure NAME COMMAND...: runs COMMAND $runs times with stdin and stdout not a
# terminal; sets wall_ms (median), cpu_ms (user+sys, mean over the runs) and
# rss_kb (median peak RSS of 3 further runs under GNU time).
measure() {
    local name=$1 i s e c0 c1
    shift
    : >"$work/$name.wall"
    children_cpu_ms >"$work/cpu"
    read -r c0 <"$work/cpu"
    for ((i = 0; i < runs; i++)); do
        s=${EPOCHREALTIME/./} # microseconds, without starting a process
        "$@" >/dev/null 2>&1 </dev/null
        e=${EPOCHREALTIME/./}
        echo "$((e - s))" >>"$work/$name.wall"
    done
    children_cpu_ms >"$work/cpu"
    read -r c1 <"$work/cpu"
    wall_ms=$(median <"$work/$name.wall" | awk '{ printf "%.3f", $1 / 1000 }')
    cpu_ms=$(awk -v c="$((c1 - c0))" -v n="$runs" 'BEGIN { printf "%.3f", c / n }')
    rss_kb=n/a
    if [ -n "$gtime" ]; then
        : >"$work/$name.rss"
        for ((i = 0; i < 3; i++)); do
            "$gtime" -f %M -o "$work/rss" "$@" >/dev/null 2>&1 </dev/null
            cat "$work/rss" >>"$work/$name.rss"
        done
        rss_kb=$(median <"$work/$name.rss")
    fi
}

row() { printf '%-34s %10s %12s %12s\n' "$@"; }
calls() { od -An -v -j 10 -N 28 -t d4 wktally.dat | awk '{ for (i = 1; i <= NF; i++) s += $i } END { print s + 0 }'; }

echo "wktally: $prog"
echo "$runs runs each, stdin and stdout not a terminal; wall: median ms, user+sys: mean ms"
echo
row "" "wall" "user+sys" "peak RSS KiB"
measure true /bin/true
true_wall=$wall_ms true_cpu=$cpu_ms
row "/bin/true" "$wall_ms" "$cpu_ms" "$rss_kb"
"$prog" RESET >/dev/null 2>&1 </dev/null
measure reset "$prog" RESET
row "wktally RESET" "$wall_ms" "$cpu_ms" "$rss_kb"
row "  beyond /bin/true" "$(awk -v a="$wall_ms" -v b="$true_wall" 'BEGIN { printf "%.3f", a - b }')" \
    "$(awk -v a="$cpu_ms" -v b="$true_cpu" 'BEGIN { printf "%.3f", a - b }')" ""
measure count "$prog" DEMO
row "wktally DEMO (counting)" "$wall_ms" "$cpu_ms" "$rss_kb"
row "  wall beyond the pause" "$(awk -v a="$wall_ms" -v p="$pause_s" 'BEGIN { printf "%.3f", a - p * 1000 }')" "" ""
row "  beyond /bin/true and the pause" \
    "$(awk -v a="$wall_ms" -v b="$true_wall" -v p="$pause_s" 'BEGIN { printf "%.3f", a - b - p * 1000 }')" \
    "$(awk -v a="$cpu_ms" -v b="$true_cpu" 'BEGIN { printf "%.3f", a - b }')" ""

echo
echo "The pause (18/18.2 s = $pause_s s):"
if command -v strace >/dev/null 2>&1 &&
    strace -f -ttt -T -e trace=nanosleep,clock_nanosleep,ppoll,poll,select,pselect6 -o "$work/strace" \
        "$prog" DEMO >/dev/null 2>&1 </dev/null; then
    awk '{ d = $NF; gsub(/[<>]/, "", d); if (!n++) first = $2; last = $2 + d }
         END { if (n) printf "  wall %.4f s in %d sleeping calls (strace)\n", last - first, n
               else print "  no sleeping calls seen" }' "$work/strace"
else
    echo "  wall: strace not available"
fi
# CPU while pausing: the process's run time from /proc between the moment its
# output reaches the pause (the progress text is flushed then) and 0.5 s later.
"$prog" DEMO >"$work/out" 2>/dev/null </dev/null &
pid=$!
for ((i = 0; i < 1000; i++)); do
    grep -q 'WRITING ASCII' "$work/out" && break
    sleep 0.01
done
if read -r ran0 _ <"/proc/$pid/schedstat" 2>/dev/null; then
    t0=$(date +%s%N)
    sleep 0.5
    if read -r ran1 _ <"/proc/$pid/schedstat" 2>/dev/null; then
        t1=$(date +%s%N)
        awk -v r="$((ran1 - ran0))" -v t="$((t1 - t0))" \
            'BEGIN { printf "  CPU %.3f ms over %.0f ms of the pause (%.4f%%)\n", r / 1e6, t / 1e6, 100 * r / t }'
    else
        echo "  CPU: the run ended before the second sample"
    fi
else
    echo "  CPU: /proc/PID/schedstat not readable"
fi
wait "$pid"

echo
n=64
"$prog" RESET >/dev/null 2>&1 </dev/null
before=$(calls)
start=${EPOCHREALTIME/./}
pids=()
for ((i = 0; i < n; i++)); do
    "$prog" DEMO >/dev/null 2>&1 </dev/null &
    pids+=("$!")
done
bad=0
for pid in "${pids[@]}"; do wait "$pid" || bad=$((bad + 1)); done
end=${EPOCHREALTIME/./}
awk -v t="$((end - start))" -v n="$n" -v p="$pause_s" \
    'BEGIN { printf "%d concurrent counting runs in one dir: wall %.3f s (one pause %.3f s)\n", n, t / 1e6, p }'
echo "  calls counted: $(($(calls) - before)) of $n, runs with a nonzero exit: $bad"

echo
echo "Start-up (a run spends most of its time here when it does little file work):"
libs=$(ldd "$prog" 2>/dev/null | awk '$1 !~ /vdso|ld-linux/ { printf "%s ", $1 }')
echo "  shared libraries: ${libs:-none (statically linked)}"
for p in /bin/true "$prog"; do
    cycles=$(LD_DEBUG=statistics "$p" RESET 2>&1 >/dev/null </dev/null |
        awk '/total startup time in dynamic loader/ { print $(NF - 1); exit }')
    if [ -n "$cycles" ]; then cycles="$cycles cycles"; else cycles="none (static)"; fi
    printf '  dynamic loader %-12s %s\n' "$(basename "$p"):" "$cycles"
done
if command -v perf >/dev/null 2>&1 && perf stat -x, -e task-clock true 2>/dev/null >/dev/null; then
    for p in /bin/true "$prog"; do
        perf stat -r 50 -x, -e task-clock,page-faults "$p" RESET 2>&1 >/dev/null </dev/null |
            awk -F, -v p="$(basename "$p")" '
                $3 == "task-clock" { clock = $1 }
                $3 == "page-faults" { faults = $1 }
                END { printf "  perf, 50 runs %-12s task-clock %.3f ms, %d page faults\n", p ":", clock, faults }'
    done
fi
