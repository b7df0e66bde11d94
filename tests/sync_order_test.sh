#!/usr/bin/env bash
# Traces runs of wktally with strace and checks the order of their file work.  Counting runs: the
# tally's last write under the count's lock; after its unlock, the bulletins' lock, the ANSI
# bulletin's rename, the plain bulletin's rename and the bulletins' unlock, in that order, with no
# sync of any kind while either lock is held; the tally synced after the count's unlock and, after
# the bulletins' unlock and before the pause, syncs of both new bulletins and, after those, of the
# bulletins' directory, or of each one's directory when a link puts them apart.  The old bulletins
# stay open across their renames and are closed after the bulletins' unlock, so that their blocks
# are freed outside the locked section.  A counting run whose bulletins fail, and a reset: the tally written under
# the lock and synced after the unlock.  Last, a signal that arrives while the lock is held waits
# until the work under it is done.
#
#   bash tests/sync_order_test.sh PATH_TO_WKTALLY
#
# Exits 77 (skipped) when strace is missing or may not trace.  The bulletins live in a directory
# other than the tally's, so that a sync of the wrong directory shows.  Files are matched by the
# paths strace -y prints for descriptors, never by descriptor numbers.
set -u

# shellcheck source-path=SCRIPTDIR source=support/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/support/checks.sh"
take_program "$@"
need_strace "sync order checks"

export LC_ALL=C
scratch_root sync
root=$(cd "$root" && pwd -P) # strace -y prints resolved paths
mkdir "$root/work" "$root/text" "$root/other" || exit 2


calls() {
    od -An -v -j 10 -N 28 -t d4 "$root/work/wktally.dat" 2>/dev/null |
        awk '{ for (i = 1; i <= NF; i++) s += $i } END { print s + 0 }'
}

# events TRACE ANSI PLAIN: one line "LINE KIND" for each call that matters, in the order of the
# trace, ANSI and PLAIN being the files the bulletins replace.  Kinds: lock, unlock, tally-write,
# rename-ans, rename-asc, sync-tally, sync-ans, sync-asc, sync-ansdir, sync-ascdir (both for one
# call when they share a directory), sync-other:CALL (any other sync, or an open with O_SYNC or
# O_DSYNC), close-old-ans, close-old-asc (a descriptor of a replaced bulletin), pause.
events() {
    awk -v tally="$root/work/wktally.dat" -v ans="$2" -v asc="$3" \
        -v ansdir="${2%/*}" -v ascdir="${3%/*}" -v ansname="${2##*/}" -v ascname="${3##*/}" '
        # The path of the first descriptor argument, "" when there is none; a file that is gone
        # (strace adds "(deleted)") gets " (deleted)" after its path.
        function fdpath(   p, rest) {
            if (!match(args, /^[0-9]+</)) return ""
            rest = substr(args, RLENGTH + 1)
            p = substr(rest, 1, index(rest, ">") - 1)
            rest = substr(rest, length(p) + 2)
            if (rest ~ /^ ?\(deleted\)/ || p ~ / \(deleted\)$/) { sub(/ \(deleted\)$/, "", p); p = p " (deleted)" }
            return p
        }
        # True when the descriptor path `p` is the replaced bulletin `name` of `dir`: gone under
        # its own name (renamed over) or under the name of the new file (exchanged with it, then
        # removed).
        function replaced(p, dir, name,   head, tail) {
            if (p == dir "/" name " (deleted)") return 1
            head = dir "/.wktally."; tail = "." name " (deleted)"
            return length(p) > length(head tail) && substr(p, 1, length(head)) == head &&
                   substr(p, length(p) - length(tail) + 1) == tail
        }
        # The second quoted string: the new name of a rename.
        function newname(   s, n) {
            s = args; n = 0
            while (match(s, /"([^"\\]|\\.)*"/)) {
                if (++n == 2) return substr(s, RSTART + 1, RLENGTH - 2)
                s = substr(s, RSTART + RLENGTH)
            }
            return ""
        }
        {
            line = $0
            sub(/^[0-9]+ +/, "", line) # the pid strace -f puts first
            if (!match(line, /^[a-z_0-9]+\(/)) next
            call = substr(line, 1, RLENGTH - 1)
            args = substr(line, RLENGTH + 1)
            ok = line ~ /\) += 0$/ || line ~ /\) += 0 /
            path = fdpath()
        }
        # The count lock on the record (from byte 0), and the bulletins lock after it.
        call == "fcntl" && path == tally && /F_WRLCK/ && /l_start=0,/ && ok { print NR, "lock"; next }
        call == "fcntl" && path == tally && /F_UNLCK/ && /l_start=0,/ { print NR, "unlock"; next }
        call == "fcntl" && path == tally && /F_WRLCK/ && ok { print NR, "bulletins-lock"; next }
        call == "fcntl" && path == tally && /F_UNLCK/ { print NR, "bulletins-unlock"; next }
        call ~ /^(pwrite64|write|pwritev2?|writev)$/ && path == tally { print NR, "tally-write"; next }
        call ~ /^rename(at2?)?$/ && ok {
            n = newname()
            sub(/.*\//, "", n)
            if (n == ansname) print NR, "rename-ans"
            else if (n == ascname) print NR, "rename-asc"
            next
        }
        # An unnamed new file (O_TMPFILE): its descriptor path, kept by number for a link made
        # through /proc/self/fd.
        call ~ /^openat2?$/ && /O_TMPFILE/ && match(line, /= [0-9]+<[^>]*>/) {
            r = substr(line, RSTART + 2, RLENGTH - 3)
            unnamed[substr(r, 1, index(r, "<") - 1)] = substr(r, index(r, "<") + 1) " (deleted)"
            next
        }
        # An unnamed new file given a name: straight under the bulletin'"'"'s (where it was missing),
        # which puts it in place, or the board'"'"'s new-file name for it, which a rename then puts.
        call == "linkat" && ok {
            n = newname()
            sub(/.*\//, "", n)
            src = path
            if (match(args, /"\/proc\/self\/fd\/[0-9]+"/)) src = unnamed[substr(args, RSTART + 15, RLENGTH - 16)]
            if (n == ansname) { print NR, "rename-ans"; becomes[src] = "ans" }
            else if (n == ascname) { print NR, "rename-asc"; becomes[src] = "asc" }
            else if (n ~ /^\.wktally\./ && substr(n, length(n) - length(ansname)) == "." ansname) becomes[src] = "ans"
            else if (n ~ /^\.wktally\./ && substr(n, length(n) - length(ascname)) == "." ascname) becomes[src] = "asc"
            next
        }
        call ~ /^f(data)?sync$/ && ok && path == tally { print NR, "sync-tally"; next }
        call ~ /^f(data)?sync$/ && ok && (path == ans || becomes[path] == "ans") { print NR, "sync-ans"; next }
        call ~ /^f(data)?sync$/ && ok && (path == asc || becomes[path] == "asc") { print NR, "sync-asc"; next }
        call ~ /^f(data)?sync$/ && ok && (path == ansdir || path == ascdir) {
            if (path == ansdir) print NR, "sync-ansdir"
            if (path == ascdir) print NR, "sync-ascdir"
            next
        }
        call ~ /^(f(data)?sync|sync_file_range2?|syncfs|sync|msync)$/ { print NR, "sync-other:" call "(" path ")"; next }
        call ~ /^open(at2?)?$/ && /O_D?SYNC/ { print NR, "sync-other:" call "(O_SYNC)"; next }
        call == "close" && replaced(path, ansdir, ansname) { print NR, "close-old-ans"; next }
        call == "close" && replaced(path, ascdir, ascname) { print NR, "close-old-asc"; next }
        call ~ /^(nanosleep|clock_nanosleep|ppoll|poll|pselect6|select)$/ { print NR, "pause"; next }
    ' "$1"
}

# first KIND [AFTER]: line of the first event of KIND (after line AFTER), "" when none.
first() { awk -v k="$1" -v a="${2:-0}" '$2 == k && $1 > a { print $1; exit }' "$root/events"; }
last() { awk -v k="$1" '$2 == k { n = $1 } END { print n }' "$root/events"; }
# before A B: A and B are both lines and A comes first.
before() { [ -n "$1" ] && [ -n "$2" ] && [ "$1" -lt "$2" ]; }
# quiet_while_locked CHECK KINDS LOCK UNLOCK: passes CHECK when a lock was seen and no event whose
# kind matches the awk regex KINDS lies between the trace lines LOCK and UNLOCK.
quiet_while_locked() {
    local offenders
    offenders=$(awk -v a="${3:-0}" -v b="${4:-999999999}" -v kinds="$2" \
        '$1 > a && $1 < b && $2 ~ kinds { printf "%s ", $2 }' "$root/events")
    if [ -n "$3" ] && [ -z "$offenders" ]; then
        pass "$1"
    else
        fail "$1" "between lock and unlock: ${offenders:-no lock seen}"
    fi
}

# check_run NAME ANSI PLAIN: checks the order in $root/trace of one counting run that replaced
# the files ANSI and PLAIN.
check_run() {
    local name=$1 lock unlock block bunlock write ra rp st sa sp sd sd2 both pause l
    events "$root/trace" "$2" "$3" >"$root/events"
    lock=$(first lock)
    unlock=$(first unlock "${lock:-0}")
    block=$(first bulletins-lock "${unlock:-0}")
    bunlock=$(first bulletins-unlock "${block:-0}")
    if before "$lock" "$unlock" && before "$unlock" "$block" && before "$block" "$bunlock"; then
        pass "$name: count locked and unlocked, then the bulletins locked and unlocked"
    else
        fail "$name: count locked and unlocked, then the bulletins locked and unlocked" \
            "trace lines: lock ${lock:-none}, unlock ${unlock:-none}," \
            "bulletins' lock ${block:-none}, unlock ${bunlock:-none}"
    fi
    write=$(last tally-write)
    ra=$(first rename-ans)
    rp=$(first rename-asc)
    if before "$lock" "$write" && before "$write" "$unlock" && before "$block" "$ra" &&
        before "$ra" "$rp" && before "$rp" "$bunlock"; then
        pass "$name: tally written under the count's lock; ANSI, then plain bulletin renamed under the bulletins'"
    else
        fail "$name: tally written under the count's lock; ANSI, then plain bulletin renamed under the bulletins'" \
            "trace lines: lock ${lock:-none}, last tally write ${write:-none}, unlock ${unlock:-none}," \
            "bulletins' lock ${block:-none}, rename .ANS ${ra:-none}, rename .ASC ${rp:-none}," \
            "unlock ${bunlock:-none}"
    fi
    quiet_while_locked "$name: no sync while the count's lock is held" '^sync' "$lock" "$unlock"
    quiet_while_locked "$name: no sync while the bulletins' lock is held" '^sync' "$block" "$bunlock"
    pause=$(first pause "${unlock:-0}")
    st=$(first sync-tally "${unlock:-0}")
    sa=$(first sync-ans "${bunlock:-0}")
    sp=$(first sync-asc "${bunlock:-0}")
    both=$(printf '%s\n' "${sa:-0}" "${sp:-0}" | sort -n | tail -1)
    sd=$(first sync-ansdir "$both")
    sd2=$(first sync-ascdir "$both")
    local checks=("tally synced:$st" "ANSI bulletin synced:$sa" "plain bulletin synced:$sp")
    if [ "${2%/*}" = "${3%/*}" ]; then
        checks+=("bulletins' directory synced after both bulletins:$sd")
    else
        checks+=("ANSI bulletin's directory synced after both bulletins:$sd"
            "plain bulletin's directory synced after both bulletins:$sd2")
    fi
    for l in "${checks[@]}"; do
        if [ -n "${l#*:}" ] && [ -n "$unlock" ] && before "${l#*:}" "${pause:-999999999}"; then
            pass "$name: ${l%%:*}, after the unlock, before the pause"
        else
            fail "$name: ${l%%:*}, after the unlock, before the pause" \
                "trace lines: unlock ${unlock:-none}, sync ${l#*:}, pause ${pause:-none};" \
                "syncs seen: $(awk '$2 ~ /^sync/ { printf "%s@%s ", $2, $1 }' "$root/events")"
        fi
    done
    if [ "$name" != first ]; then
        local ca cp
        ca=$(first close-old-ans "${bunlock:-0}")
        cp=$(first close-old-asc "${bunlock:-0}")
        if [ -n "$bunlock" ] && [ -n "$ca" ] && [ -n "$cp" ] &&
            ! grep -Eq ' close-old-' < <(awk -v u="$bunlock" '$1 < u' "$root/events"); then
            pass "$name: old bulletins held across their renames, closed after the unlock"
        else
            fail "$name: old bulletins held across their renames, closed after the unlock" \
                "trace lines: unlock ${unlock:-none}, closes of the replaced .ANS ${ca:-none}, .ASC ${cp:-none}"
        fi
    fi
}

# The first run makes the bulletins, the second replaces them, the third replaces a plain bulletin
# that is a link into another directory.
cd "$root/work" || exit 2
for name in first replacing linked; do
    ansi=$root/text/WEEKLY.ANS plain=$root/text/WEEKLY.ASC
    if [ "$name" = linked ]; then
        plain=$root/other/plain.asc
        mv "$root/text/WEEKLY.ASC" "$plain" && ln -s ../other/plain.asc "$root/text/WEEKLY.ASC"
    fi
    before_calls=$(calls)
    bounded 60 "$root/out" strace -f -y -o "$root/trace" "$prog" "$root/text/weekly"
    rc=$?
    if [ "$rc" -eq 0 ] && [ "$(calls)" -eq $((before_calls + 1)) ]; then
        pass "$name: run exits 0 and counts the call"
    else
        fail "$name: run exits 0 and counts the call" "exit status $rc, calls $before_calls -> $(calls)" \
            "$(tr -d '\r' <"$root/out" | tail -2)"
    fi
    fails_before=$failed
    check_run "$name" "$ansi" "$plain"
    if [ "$failed" -gt "$fails_before" ]; then
        echo "       the traced run's calls that matter:"
        grep -E ' (fcntl|p?write(64|v2?)?|rename(at2?)?|f(data)?sync|sync_file_range2?|syncfs|sync|close|(clock_)?nanosleep|ppoll)\(' \
            "$root/trace" | grep -Ev 'write\([12]<' | sed -E 's/"[^"]*"\.\.\./".."/; s/^/         /'

    fi
done

# A counting run whose bulletins fail once the call is counted (their directory is missing), and a
# reset: the tally is written under the lock, nothing is synced while the lock is held, and the
# tally is synced after the unlock all the same.
for name in failing reset; do
    if [ "$name" = failing ]; then
        args=("$root/nodir/weekly") want_rc=1 want_calls=$(($(calls) + 1))
    else
        args=(RESET) want_rc=0 want_calls=7
    fi
    bounded 60 "$root/out" strace -f -y -o "$root/trace" "$prog" "${args[@]}"
    check "$name: exit status" "$want_rc" "$?"
    check "$name: calls in the tally" "$want_calls" "$(calls)"
    events "$root/trace" "$root/text/WEEKLY.ANS" "$root/text/WEEKLY.ASC" >"$root/events"
    lock=$(first lock)
    unlock=$(first unlock "${lock:-0}")
    write=$(last tally-write)
    st=$(first sync-tally "${unlock:-0}")
    if before "$lock" "$write" && before "$write" "$unlock"; then
        pass "$name: lock, tally written, unlock"
    else
        fail "$name: lock, tally written, unlock" \
            "trace lines: lock ${lock:-none}, last tally write ${write:-none}, unlock ${unlock:-none}"
    fi
    quiet_while_locked "$name: no sync and no bulletin renamed while the lock is held" \
        '^(sync|rename)' "$lock" "$unlock"
    if [ -n "$st" ]; then
        pass "$name: tally synced after the unlock"
    else
        fail "$name: tally synced after the unlock" \
            "syncs seen: $(awk '$2 ~ /^sync/ { printf "%s@%s ", $2, $1 }' "$root/events")"
    fi
done

# SIGTERM while a run holds the lock, at two fixed points where strace holds the run for a second:
# right after the tally is written, and between putting the ANSI and the plain bulletin in place.
# The signal must wait until both are in place: the run then ends by it, with the tally and both
# bulletins showing the call and no temp file left. Table: name, the calls held one second on
# their first return, the sign that the run is held there.
held_there() {
    case $1 in
        counted) [ "$(today_count "$2")" = 1 ] ;;
        ansi-placed) [ -e "$2/DEMO.ANS" ] ;;
    esac
}
# tracee_of PID: the child of strace PID that runs the program, in $tracee (strace may start a
# short-lived child of its own first).
tracee_of() {
    local child children=()
    tracee=
    read -r -a children 2>/dev/null <"/proc/$1/task/$1/children"
    for child in "${children[@]}"; do
        [ "$(cat "/proc/$child/comm" 2>/dev/null)" = wktally ] && tracee=$child
    done
    [ -n "$tracee" ]
}
for point in "tally-written pwrite64 counted" "between-renames rename,renameat,renameat2 ansi-placed"; do
    read -r name held sign <<<"$point"
    t=signal-$name
    # A run that got past the point before the signal could be sent is tried again.
    for attempt in 1 2 3; do
        dir=$root/$t-$attempt
        mkdir -p "$dir"
        (cd "$dir" && exec strace -o /dev/null -e trace="$held" \
            -e inject="$held":delay_exit=1500000:when=1 "$prog" DEMO) </dev/null >"$dir/out" 2>&1 &
        runner=$!
        tracee=
        sent=no
        if wait_for tracee_of "$runner" && wait_for held_there "$sign" "$dir" &&
            kill -s TERM "$tracee" 2>/dev/null; then
            sent=yes
        fi
        wait "$runner"
        rc=$?
        [ "$sent" = yes ] && break
        echo "info $t: the run was not seen held there before it went on; again"
    done
    if [ "$sent" = yes ]; then
        check "$t: run ended by SIGTERM (strace reports it as 143)" 143 "$rc"
        check "$t: tally and both bulletins (ANSI, plain) show the call" "1 1 1" \
            "$(today_count "$dir") $(bulletin_count "$dir/DEMO.ANS") $(bulletin_count "$dir/DEMO.ASC")"
        check "$t: no temp file left" "" "$(temp_files "$dir")"
    else
        fail "$t: run held at that point" "not seen in 3 tries; output: $(head -c 300 "$dir/out")"
    fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
