#!/usr/bin/env bash
# Runs wktally in a real 80x25 terminal (a detached tmux server) and checks
# what the screen, the cursor and the terminal settings look like, and how
# keys and signals reach the run: one scenario a call.
#
#   bash tests/terminal_test.sh PATH_TO_WKTALLY SCENARIO
#   bash tests/terminal_test.sh --list
#
# Needs tmux, and terminal_helper.c beside this script built: the program
# WKTALLY_TERMINAL_HELPER names, or else compiled here with cc.  Works
# without a controlling terminal.  Each call gets its own tmux server and temp
# dir, both removed on every exit.  Every check line names the scenario.
set -u

# shellcheck source-path=SCRIPTDIR source=support/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/support/checks.sh"

# The scenarios, each run by the function scenario_NAME (dashes as
# underscores).
scenarios=(count key early-key reset fatal discard sigint sigterm sigquit
    tstp-bash-fg tstp-dash-fg tstp-bash-bg tstp-dash-twice bg-plain bg-tostop redirect)
if [ "${1:-}" = --list ]; then
    printf '%s\n' "${scenarios[@]}"
    exit 0
fi
if [ $# -ne 2 ]; then
    echo "usage: $0 PATH_TO_WKTALLY SCENARIO | $0 --list" >&2
    exit 2
fi
scenario=$2
case " ${scenarios[*]} " in
    *" $scenario "*) ;;
    *)
        echo "no such scenario: $scenario (see --list)" >&2
        exit 2
        ;;
esac
take_program "$1"
if ! command -v tmux >/dev/null 2>&1; then
    echo "tmux is not installed; skipping the terminal checks" >&2
    exit 77
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

export LC_ALL=C
unset TMUX TMUX_PANE
root=$(mktemp -d "${TMPDIR:-/tmp}/wktally-term.XXXXXX") || exit 2
if [ "${#root}" -gt 80 ]; then # keep the socket path short enough
    rmdir "$root"
    root=$(mktemp -d /tmp/wktally-term.XXXXXX) || exit 2
fi

tm() { tmux -S "$root/tmux.sock" -f /dev/null "$@"; }
holder_pid=
cleanup() {
    [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
    tm kill-server >/dev/null 2>&1
    rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

helper=${WKTALLY_TERMINAL_HELPER:-}
if [ -n "$helper" ] && [ -x "$helper" ]; then
    helper=$(cd "$(dirname "$helper")" && pwd)/$(basename "$helper")
else
    helper=$root/terminal_helper
    if ! command -v cc >/dev/null 2>&1; then
        echo "cc is not installed and no terminal helper given; skipping the terminal checks" >&2
        exit 77
    fi
    if ! cc -O2 -o "$helper" "$here/terminal_helper.c"; then
        echo "cannot compile $here/terminal_helper.c" >&2
        exit 2
    fi
fi
mkdir -p "$root/bin"
ln -s "$prog" "$root/bin/wktally"

# How much later than the time a run must take a loaded machine may see it
# end (a few suites sharing two cores): the room an upper bound leaves.  A
# lower bound leaves none.
late_by_ms=2000
# check_ms NAME OP LIMIT MS: passes when MS (milliseconds) OP (< or >=) LIMIT.
check_ms() {
    local ok=1
    case $2 in
        "<") [ -n "$4" ] && [ "$4" -lt "$3" ] && ok=0 ;;
        ">=") [ -n "$4" ] && [ "$4" -ge "$3" ] && ok=0 ;;
    esac
    if [ "$ok" = 0 ]; then
        pass "$1 ($4 ms)"
    else
        fail "$1" "expected: $2 $3 ms" "observed: ${4:-no time} ms"
    fi
}
now_ns() { date +%s%N; }
ms_between() { [ -n "$1" ] && [ -n "$2" ] && echo $((($2 - $1) / 1000000)); }

rule=$(printf '%76s' '' | tr ' ' '-')
credit='WKTALLY 1.0 - Calls by Day of the Week'
progress_row=$(printf '%-29s%-30s%s' 'WRITING ANSI BULLETIN' 'WRITING ASCII BULLETIN' 'DONE!')
prompt_text='Hit any key to return to system'

# The pane command: records the terminal settings around the program, its
# exit status and (mode "key") the next key still waiting on the terminal,
# then sets the pane title to "finished".  tmux handles the pane output in
# order, so once the title is seen, all of the program's output has reached
# the screen.  Nothing here moves the cursor or writes to the screen.  The
# helper runs the program as the shell would and leaves its process id in
# ctl/pid and how and when it ended in ctl/status.
cat >"$root/pane.sh" <<'EOF'
ctl=$1 mode=$2 helper=$3
shift 3
ulimit -c 0
stty -g >"$ctl/stty.before" 2>&1
"$helper" run "$ctl/status" "$ctl/pid" "$@"
rc=$?
stty -g >"$ctl/stty.after" 2>&1
if [ "$mode" = key ]; then
    k=
    IFS= read -r -s -n 1 -t 1 k
    printf '%s' "$k" >"$ctl/key"
fi
echo "$rc" >"$ctl/rc"
printf '\033]2;finished\033\\'
exec sleep 3600
EOF

# launch NAME MODE ARGS...: starts the program with ARGS in session NAME,
# working dir $root/NAME/work, control files in $root/NAME/ctl.
launch() {
    local name=$1 mode=$2
    shift 2
    mkdir -p "$root/$name/work" "$root/$name/ctl"
    tm new-session -d -s "$name" -x 80 -y 25 -c "$root/$name/work" \
        "$(printf '%q ' bash "$root/pane.sh" "$root/$name/ctl" "$mode" "$helper" "$@")"
}

# shell_session NAME SHELL: an interactive shell (bash or dash) with job
# control in session NAME, working dir $root/NAME, wktally on its PATH, "$ "
# as its prompt.  It runs as a child of the pane's process, since dash gives
# up when it is the session leader.
shell_session() {
    local name=$1 cmd
    case $2 in
        bash) cmd=(bash --norc --noprofile -i) ;;
        dash) cmd=(dash -i) ;;
    esac
    mkdir -p "$root/$name"
    tm new-session -d -s "$name" -x 80 -y 25 -c "$root/$name" \
        "$(printf '%q ' env PATH="$root/bin:$PATH" PS1='$ ' HISTFILE=/dev/null "${cmd[@]}"); exit"
    wait_for screen_has "$name" '^\$'
}
# type_line SESSION TEXT: types TEXT and Enter.
type_line() {
    tm send-keys -t "$1" -l "$2"
    tm send-keys -t "$1" Enter
}

finished() { [ "$(tm display -p -t "$1" '#{pane_title}')" = finished ]; }
screen_has() { tm capture-pane -p -t "$1" | grep -q -- "$2"; }
cursor_is() { [ "$(tm display -p -t "$1" '#{cursor_flag}')" = "$2" ]; }
scroll_region() { tm display -p -t "$1" '#{scroll_region_upper} #{scroll_region_lower}'; }
# queued_is SESSION N: N bytes of typed input wait on the pane's terminal.
queued_is() { [ "$("$helper" queued "$(tm display -p -t "$1" '#{pane_tty}')")" = "$2" ]; }
# status_of NAME: how the program of session NAME ended ("exit 0", "signal 2").
status_of() { cut -d' ' -f1,2 "$root/$1/ctl/status" 2>/dev/null; }
# ended_ns NAME: when it ended.
ended_ns() { cut -d' ' -f3 "$root/$1/ctl/status" 2>/dev/null; }

# The lock holder (one at a time): holds the lock a run takes on a tally file.
# start_holder FILE; holder_say COMMAND (its reply in $reply); stop_holder.
start_holder() {
    coproc HOLDER { "$helper" hold "$1"; }
    # shellcheck disable=SC2153 # set by coproc
    holder_pid=$HOLDER_PID
    holder_in=${HOLDER[1]}
    holder_out=${HOLDER[0]}
    read -r -t 10 reply <&"$holder_out" && [ "$reply" = locked ]
}
holder_say() {
    reply=
    echo "$1" >&"$holder_in"
    read -r -t 10 reply <&"$holder_out"
}
stop_holder() {
    echo quit >&"$holder_in"
    wait "$holder_pid"
    holder_pid=
}

# Screen rows of session $1 into the array "rows" (rows[1] is the top row).
load_rows() {
    local -a lines
    mapfile -t lines < <(tm capture-pane -p -t "$1")
    rows=("" "${lines[@]}")
    while [ "${#rows[@]}" -le 25 ]; do rows+=(""); done
}
# dump_screen SESSION: the screen, and what the run is doing when it has not ended.
dump_screen() {
    local r
    echo "       screen of $1:"
    load_rows "$1"
    for ((r = 1; r <= 25; r++)); do printf '       %2d|%s\n' "$r" "${rows[r]}"; done
    if [ -s "$root/$1/ctl/pid" ] && [ ! -e "$root/$1/ctl/status" ]; then
        process_report "$(cat "$root/$1/ctl/pid")"
    fi
}
# The rows of the screen other than the given ones that are not blank.
stray_rows() {
    local skip=" $* " r out=""
    for ((r = 1; r <= 25; r++)); do
        case $skip in *" $r "*) continue ;; esac
        [ -n "${rows[r]}" ] && out+="row $r: '${rows[r]}'  "
    done
    printf '%s' "$out"
}
cursor() { tm display -p -t "$1" '#{cursor_x} #{cursor_y} #{cursor_flag}'; }

# colour_at SESSION ROW COL: the foreground of a cell as a text palette
# number 0-15 (0 black, 1 blue, ... 14 yellow; bold with 30-37 counts as the
# bright colour), "default" or "none".
colour_at() {
    tm capture-pane -p -e -t "$1" | awk -v row="$2" -v col="$3" '
        function sgr(p,   a, k, m, v, c) {
            if (p == "") p = "0"
            m = split(p, a, ";")
            for (k = 1; k <= m; k++) {
                v = a[k] + 0
                if (v == 0) { fg = -1; bold = 0 }
                else if (v == 1) bold = 1
                else if (v == 22) bold = 0
                else if (v >= 30 && v <= 37) fg = pal[v - 30]
                else if (v == 39) fg = -1
                else if (v >= 90 && v <= 97) fg = pal[v - 90] + 8
                else if ((v == 38 || v == 48) && a[k + 1] == 5) {
                    if (v == 38) { c = a[k + 2] + 0; fg = c < 16 ? pal[c % 8] + 8 * (c >= 8) : c }
                    k += 2
                }
                else if ((v == 38 || v == 48) && a[k + 1] == 2) k += 4
            }
        }
        BEGIN {
            esc = sprintf("%c", 27); fg = -1; bold = 0; found = 0
            split("0 4 2 6 1 5 3 7", p8, " ")   # ANSI colour order to palette order
            for (k = 0; k < 8; k++) pal[k] = p8[k + 1] + 0
        }
        {
            n = 0; i = 1; len = length($0)
            while (i <= len) {
                ch = substr($0, i, 1)
                if (ch == esc && substr($0, i + 1, 1) == "[") {
                    j = i + 2
                    while (j <= len && substr($0, j, 1) !~ /[@-~]/) j++
                    if (substr($0, j, 1) == "m") sgr(substr($0, i + 2, j - i - 2))
                    i = j + 1
                    continue
                }
                n++
                if (NR == row && n == col) {
                    c = fg
                    if (bold && fg >= 0 && fg < 8) c = fg + 8
                    if (c < 0) c = bold ? "default+bold" : "default"
                    print c; found = 1; exit
                }
                i++
            }
        }
        END { if (!found) print "none" }'
}

# Checks common to every run in a pane: exit status, cursor shown, scroll
# region and terminal settings as before.
check_restored() {
    local name=$1 want_rc=$2 ctl="$root/$1/ctl"
    check "$name: exit status" "$want_rc" "$(cat "$ctl/rc" 2>/dev/null)"
    check "$name: cursor shown again at exit" 1 "$(tm display -p -t "$name" '#{cursor_flag}')"
    check "$name: scroll region reset to the whole screen" "0 24" "$(scroll_region "$name")"
    check "$name: alternate screen not in use" 0 "$(tm display -p -t "$name" '#{alternate_on}')"
    check_same_stty "$name: terminal settings restored" "$ctl/stty.before" "$ctl/stty.after"
}
# check_same_stty NAME FILE1 FILE2: two `stty -g` outputs are the same.
check_same_stty() {
    if [ -s "$2" ] && cmp -s "$2" "$3"; then
        pass "$1"
    else
        fail "$1" "before: $(cat "$2" 2>&1)" "after:  $(cat "$3" 2>&1)"
    fi
}

# Banner on rows 1-3.
check_banner() {
    local name=$1
    if [ "${rows[1]}" = "$rule" ] && [ "${rows[2]}" = "$credit" ] && [ "${rows[3]}" = "$rule" ]; then
        pass "$name: banner on rows 1-3"
    else
        fail "$name: banner on rows 1-3" "row 1: '${rows[1]}'" "row 2: '${rows[2]}'" "row 3: '${rows[3]}'"
    fi
    check "$name: banner rule colour (dark grey)" 8 "$(colour_at "$name" 1 1)"
    check "$name: credit line colour (light magenta)" 13 "$(colour_at "$name" 2 1)"
}


# A counting run: banner, progress row, cursor hidden during the run and left
# at row 24 column 1, no scrolling, bulletins written.  Without a key the
# pause, from the last progress text to the exit, runs its length of about a
# second, and not much more.
scenario_count() {
    t=count
    launch "$t" plain "$prog" DEMO
    pause_ms=
    if wait_for screen_has "$t" 'WRITING ASCII BULLETIN'; then
        seen=$(now_ns)
        flag=$(tm display -p -t "$t" '#{cursor_flag}')
        if [ -e "$root/$t/ctl/rc" ] || screen_has "$t" 'DONE!'; then
            fail "$t: cursor hidden during the pause" "the run ended before the cursor could be sampled"
        else
            check "$t: cursor hidden during the pause" 0 "$flag"
        fi
    else
        seen=
        fail "$t: progress shown" "no 'WRITING ASCII BULLETIN' within 10 s"
    fi
    if wait_for finished "$t"; then
        pause_ms=$(ms_between "$seen" "$(ended_ns "$t")")
        check_ms "$t: without a key the pause runs its length" ">=" 600 "$pause_ms"
        check_ms "$t: without a key the pause is not much longer" "<" $((1000 + late_by_ms)) "$pause_ms"
        load_rows "$t"
        check_banner "$t"
        check "$t: progress texts on row 23" "$progress_row" "${rows[23]}"
        for col in 1 30 60; do
            check "$t: row 23 column $col in yellow" 14 "$(colour_at "$t" 23 "$col")"
        done
        check "$t: nothing else on the screen" "" "$(stray_rows 1 2 3 23)"
        check "$t: cursor at row 24 column 1" "0 23" "$(cursor "$t" | cut -d' ' -f1-2)"
        check_restored "$t" 0
        missing=""
        for f in DEMO.ANS DEMO.ASC wktally.dat; do
            [ -f "$root/$t/work/$f" ] || missing+="$f "
        done
        check "$t: bulletins and tally file written" "" "$missing"
        check "$t: no temp file left" "" "$(temp_files "$root/$t/work")"
    else
        fail "$t: run finished" "not finished within 10 s"
        dump_screen "$t"
    fi
}

# A key pressed during the pause ends it: the run ends within 0.9 s of the
# last progress text showing, where a pause that went on would take its 18
# ticks (0.99 s) or more from there.  The key stays unread for the next
# program and is not echoed.
scenario_key() {
    t=key
    launch "$t" key "$prog" DEMO
    if wait_for screen_has "$t" 'WRITING ASCII BULLETIN'; then
        seen=$(now_ns)
        tm send-keys -t "$t" x
        if wait_for finished "$t"; then
            check_ms "$t: a key ends the pause" "<" 900 \
                "$(ms_between "$seen" "$(ended_ns "$t")")"
            load_rows "$t"
            check "$t: progress texts on row 23" "$progress_row" "${rows[23]}"
            check "$t: key not echoed" "" "$(stray_rows 1 2 3 23)"
            check "$t: key left unread for the next program" x "$(cat "$root/$t/ctl/key")"
            check_restored "$t" 0
        else
            fail "$t: run finished" "not finished within 10 s"
            dump_screen "$t"
        fi
    else
        fail "$t: progress shown" "no 'WRITING ASCII BULLETIN' within 10 s"
    fi
}

# A key typed before the pause (while the run waits for the tally's lock)
# does not shorten it: the pause, counted from the lock's release, runs its
# length, and the key stays unread.
scenario_early_key() {
    t=early-key
    mkdir -p "$root/$t/work"
    if start_holder "$root/$t/work/wktally.dat"; then
        launch "$t" key "$prog" DEMO
        if wait_for screen_has "$t" "$credit" && tm send-keys -t "$t" x && wait_for queued_is "$t" 1; then
            holder_say release
            released=${reply#released }
            if wait_for finished "$t"; then
                check_ms "$t: a key typed before the pause does not shorten it" ">=" 800 \
                    "$(ms_between "$released" "$(ended_ns "$t")")"
                check "$t: key left unread for the next program" x "$(cat "$root/$t/ctl/key")"
                check_restored "$t" 0
            else
                fail "$t: run finished" "not finished within 10 s of the lock's release"
                dump_screen "$t"
            fi
        else
            fail "$t: key waiting while the run waits for the lock" "no banner, or the key never reached the terminal"
            dump_screen "$t"
        fi
        stop_holder
    else
        fail "$t: lock held" "the lock holder did not start"
    fi
}

# RESET shows the banner only.  After the program the pane prints a marker
# at the cursor, which shows where the cursor was left and in which colour.
scenario_reset() {
    t=reset
    # shellcheck disable=SC2016 # expanded by the pane's bash
    launch "$t" plain bash -c '"$1" RESET; rc=$?; printf "<end>"; exit "$rc"' bash "$prog"
    if wait_for finished "$t"; then
        load_rows "$t"
        check_banner "$t"
        check "$t: cursor left on row 4 column 1" "<end>" "${rows[4]}"
        check "$t: colours reset at exit" default "$(colour_at "$t" 4 1)"
        check "$t: nothing else on the screen" "" "$(stray_rows 1 2 3 4)"
        check_restored "$t" 0
        files=("$root/$t/work"/* "$root/$t/work"/.[!.]*)
        check "$t: tally file only" "$root/$t/work/wktally.dat" "$(for f in "${files[@]}"; do [ -e "$f" ] && echo "$f"; done)"
    else
        fail "$t: run finished" "not finished within 10 s"
        dump_screen "$t"
    fi
}

# A fatal error with stdin and stdout on the terminal: the report, then
# "Hit any key to return to system"; the program waits for one key, takes
# it without echoing it, and exits.
scenario_fatal() {
    t=fatal
    launch "$t" key "$prog"
    report='Bad file name in module WKTALLY1 at address 0003:0001'
    if wait_for screen_has "$t" "$prompt_text"; then
        load_rows "$t"
        check_banner "$t"
        check "$t: report on row 5" "$report" "${rows[5]}"
        check "$t: prompt on row 7" "$prompt_text" "${rows[7]}"
        check "$t: nothing else on the screen" "" "$(stray_rows 1 2 3 5 7)"
        echo "info $t: cursor_flag while waiting for the key: $(tm display -p -t "$t" '#{cursor_flag}')"
        sleep 0.5
        if [ -e "$root/$t/ctl/rc" ]; then
            fail "$t: waits for a key" "the program ended without a key"
        else
            pass "$t: waits for a key"
        fi
        tm send-keys -t "$t" q
        if wait_for finished "$t"; then
            load_rows "$t"
            check "$t: key not echoed" "" "$(stray_rows 1 2 3 5 7)"
            check "$t: cursor at row 8 column 1" "0 7" "$(cursor "$t" | cut -d' ' -f1-2)"
            check "$t: key taken by the program" "" "$(cat "$root/$t/ctl/key")"
            check_restored "$t" 1
        else
            fail "$t: ends after a key" "not finished within 10 s of the key"
            dump_screen "$t"
        fi
    else
        fail "$t: report shown" "no '$prompt_text' within 10 s"
        dump_screen "$t"
    fi
}

# Keys typed before "Hit any key" (here while the run waits for the lock,
# before it fails on the empty name) are thrown away: the run still waits
# after the report, and one new key ends it.
scenario_discard() {
    t=discard
    mkdir -p "$root/$t/work"
    if start_holder "$root/$t/work/wktally.dat"; then
        launch "$t" key "$prog" ""
        if wait_for screen_has "$t" "$credit" && tm send-keys -t "$t" -l abc && wait_for queued_is "$t" 3; then
            holder_say release
            if wait_for screen_has "$t" "$prompt_text"; then
                if wait_for queued_is "$t" 0; then
                    pass "$t: keys typed before the report discarded"
                else
                    fail "$t: keys typed before the report discarded" \
                        "still waiting: $("$helper" queued "$(tm display -p -t "$t" '#{pane_tty}')") bytes"
                fi
                sleep 0.5
                if [ -e "$root/$t/ctl/rc" ]; then
                    fail "$t: still waits for a key after the report" "the run ended with status $(status_of "$t")"
                else
                    pass "$t: still waits for a key after the report"
                fi
                tm send-keys -t "$t" q
                if wait_for finished "$t"; then
                    check "$t: the new key taken, nothing left" "" "$(cat "$root/$t/ctl/key")"
                    check_restored "$t" 1
                else
                    fail "$t: one key ends the wait" "not finished within 10 s of the key"
                    dump_screen "$t"
                fi
            else
                fail "$t: report shown" "no '$prompt_text' within 10 s of the lock's release"
                dump_screen "$t"
            fi
        else
            fail "$t: keys waiting while the run waits for the lock" "no banner, or the keys never reached the terminal"
            dump_screen "$t"
        fi
        stop_holder
    else
        fail "$t: lock held" "the lock holder did not start"
    fi
}

# SIGINT, SIGTERM and SIGQUIT during the pause: the run ends by that signal
# (as the shell sees it: 128 + its number) with the cursor shown, the whole
# screen scrolling and the terminal settings as before.  A run that ended
# before the signal reached it is tried again.
# ending_signal NAME NUMBER
ending_signal() {
    local sig=$1 num=$2 attempt
    for attempt in 1 2 3; do
        t=sig$sig-$attempt
        launch "$t" plain "$prog" DEMO
        if ! wait_for screen_has "$t" 'WRITING ASCII BULLETIN'; then
            fail "$t: progress shown" "no 'WRITING ASCII BULLETIN' within 10 s"
            return
        fi
        wait_for test -s "$root/$t/ctl/pid"
        kill -s "$sig" "$(cat "$root/$t/ctl/pid")" 2>/dev/null
        wait_for finished "$t"
        [ "$(status_of "$t")" != "exit 0" ] && break
        echo "info $t: the run ended before SIG$sig reached it; again"
    done
    if finished "$t"; then
        check "$t: ended by SIG$sig" "signal $num" "$(status_of "$t")"
        check_restored "$t" $((128 + num))
    else
        fail "$t: run ended after SIG$sig" "not finished within 10 s"
        dump_screen "$t"
    fi
}
scenario_sigint() { ending_signal INT 2; }
scenario_sigterm() { ending_signal TERM 15; }
scenario_sigquit() { ending_signal QUIT 3; }

# stop_and_check T: Ctrl-Z to the run waiting for a key in session T; the
# terminal must be put back before it stops: cursor shown, the whole screen
# scrolling, the settings of before the run (file "before").  Returns 1 when
# the run did not stop.
stop_and_check() {
    local t=$1 stops=$2
    tm send-keys -t "$t" C-z
    if ! wait_for stopped_times "$t" "$stops"; then
        fail "$t: run stopped by Ctrl-Z ($stops)" "no 'Stopped' within 10 s"
        dump_screen "$t"
        return 1
    fi
    check "$t: cursor shown while stopped ($stops)" 1 "$(tm display -p -t "$t" '#{cursor_flag}')"
    check "$t: whole screen scrolls while stopped ($stops)" "0 24" "$(scroll_region "$t")"
    rm -f "$root/$t/stopped"
    type_line "$t" 'stty -g >stopped'
    wait_for test -s "$root/$t/stopped"
    check_same_stty "$t: terminal settings restored while stopped ($stops)" "$root/$t/before" "$root/$t/stopped"
}
# stopped_times T N: the screen of session T shows N or more job lines "Stopped".
stopped_times() { [ "$(tm capture-pane -p -t "$1" | grep -c 'Stopped')" -ge "$2" ]; }

# SIGTSTP (Ctrl-Z) while the run waits for a key: the terminal is restored
# before the run stops; after fg the run's state is back (cursor hidden,
# rows 1-24 scrolling, key at a time without echo: one key ends the wait).
# bash puts its own terminal settings back when a job stops, dash does not;
# so dash shows settings the run left, bash settings the run failed to set
# again after fg.  With "bg" the run is first let go on in the background,
# where it may stop again for want of the keyboard, and only then brought
# back with fg; with "twice" it is stopped a second time after fg, which must
# put the terminal back just the same, and brought back again.
# tstp SHELL HOW
tstp() {
    local sh=$1 how=$2 round rounds=1
    t=tstp-$sh-$how
    [ "$how" = twice ] && rounds=2
    if ! shell_session "$t" "$sh"; then
        fail "$t: shell prompt" "no prompt within 10 s"
        return
    fi
    type_line "$t" 'stty -g >before'
    wait_for test -s "$root/$t/before"
    type_line "$t" 'wktally ""'
    if ! wait_for screen_has "$t" "$prompt_text"; then
        fail "$t: report shown" "no '$prompt_text' within 10 s"
        dump_screen "$t"
        return
    fi
    check "$t: cursor hidden while the run waits" 0 "$(tm display -p -t "$t" '#{cursor_flag}')"
    for ((round = 1; round <= rounds; round++)); do
        stop_and_check "$t" "$round" || return
        if [ "$how" = bg ]; then
            type_line "$t" bg
            wait_for screen_has "$t" '^\[1\]+ wktally "" &$' ||
                fail "$t: run goes on in the background" "no job line \"[1]+ wktally \"\" &\""
        fi
        if [ "$round" -lt "$rounds" ]; then
            type_line "$t" fg
        else
            # shellcheck disable=SC2016 # expanded by the pane's shell
            type_line "$t" 'fg; echo "end=$?"'
        fi
        if wait_for cursor_is "$t" 0; then
            pass "$t: cursor hidden again after fg ($round)"
        else
            fail "$t: cursor hidden again after fg ($round)" "the cursor stayed visible for 10 s"
        fi
        check "$t: rows 1-24 scroll again after fg ($round)" "0 23" "$(scroll_region "$t")"
    done
    tm send-keys -t "$t" q
    if wait_for screen_has "$t" '^end=1$'; then
        pass "$t: one key ends the wait after fg"
    else
        fail "$t: one key ends the wait after fg" "no 'end=1' within 10 s of the key"
        dump_screen "$t"
        tm send-keys -t "$t" Enter # a line ends the wait of a run left in line mode
        wait_for screen_has "$t" '^end='
    fi
    type_line "$t" 'stty -g >after'
    wait_for test -s "$root/$t/after"
    check_same_stty "$t: terminal settings restored at exit" "$root/$t/before" "$root/$t/after"
    check "$t: cursor shown at exit" 1 "$(tm display -p -t "$t" '#{cursor_flag}')"
    check "$t: whole screen scrolls at exit" "0 24" "$(scroll_region "$t")"
}
scenario_tstp_bash_fg() { tstp bash fg; }
scenario_tstp_dash_fg() { tstp dash fg; }
scenario_tstp_bash_bg() { tstp bash bg; }
scenario_tstp_dash_twice() { tstp dash twice; }

# A run started in the background of an interactive shell neither stops
# (no SIGTTOU/SIGTTIN stop, even with tostop set) nor changes the
# terminal: it counts its call, writes its bulletins and exits 0.
# in_background MODE: plain or tostop.
in_background() {
    local mode=$1 rc
    t=bg-$mode
    if ! shell_session "$t" bash; then
        fail "$t: shell prompt" "no prompt within 10 s"
        return
    fi
    [ "$mode" = tostop ] && type_line "$t" 'stty tostop'
    type_line "$t" 'stty -g >before'
    wait_for test -s "$root/$t/before"
    # shellcheck disable=SC2016 # expanded by the pane's shell
    type_line "$t" 'wktally DEMO & wait $!; echo "rc=$?"'
    if wait_for screen_has "$t" '^rc='; then
        rc=$(tm capture-pane -p -t "$t" | grep '^rc=' | tail -1)
        check "$t: exits 0 without stopping" rc=0 "$rc"
        if screen_has "$t" '^\$ wktally DEMO &' && screen_has "$t" '^DONE!$'; then
            pass "$t: plain text only (screen not cleared)"
        else
            fail "$t: plain text only (screen not cleared)" "no command line or no 'DONE!' line"
            dump_screen "$t"
        fi
        if screen_has "$t" 'Stopped'; then
            fail "$t: job never shown as stopped" "$(tm capture-pane -p -t "$t" | grep Stopped | head -1)"
            type_line "$t" 'kill -KILL %1'
        else
            pass "$t: job never shown as stopped"
        fi
    else
        fail "$t: run ended" "no 'rc=' within 10 s"
        dump_screen "$t"
    fi
    type_line "$t" 'stty -g >after'
    wait_for test -s "$root/$t/after"
    check_same_stty "$t: terminal settings unchanged" "$root/$t/before" "$root/$t/after"
    check "$t: cursor shown" 1 "$(tm display -p -t "$t" '#{cursor_flag}')"
    check "$t: whole screen scrolls" "0 24" "$(scroll_region "$t")"
    check "$t: call counted on today's weekday" 1 "$(today_count "$root/$t")"
    check "$t: both bulletins written" "1 1" \
        "$(bulletin_count "$root/$t/DEMO.ANS") $(bulletin_count "$root/$t/DEMO.ASC")"
}
scenario_bg_plain() { in_background plain; }
scenario_bg_tostop() { in_background tostop; }

# prompt_back T: rows 2 and 3 of session T show "rc=0" and the prompt again.
prompt_back() { load_rows "$1" && [ "${rows[2]}" = "rc=0" ] && [ "${rows[3]}" = '$' ]; }

# A shell prompt with standard output redirected to a file: nothing from the
# program reaches the screen, the file holds the plain text.
scenario_redirect() {
    t=redirect
    if ! shell_session "$t" bash; then
        fail "$t: shell prompt" "no prompt within 10 s"
        dump_screen "$t"
        return
    fi
    mkdir -p "$root/$t/work"
    # An existing tally: a run that starts one says so on standard error, the screen here.
    : >"$root/$t/work/wktally.dat"
    # shellcheck disable=SC2016 # expanded by the pane's shell
    typed='cd work; wktally DEMO >out.txt; echo "rc=$?"'
    type_line "$t" "$typed"
    if wait_for prompt_back "$t"; then
        check "$t: command line not cleared" "\$ $typed" "${rows[1]}"
        check "$t: nothing from the program on the screen" "" "$(stray_rows 1 2 3)"
        check "$t: cursor shown" 1 "$(tm display -p -t "$t" '#{cursor_flag}')"
    else
        fail "$t: only the shell command and its status on the screen" "no 'rc=0' and prompt on rows 2-3"
        dump_screen "$t"
    fi
    {
        printf '%s\r\n%s\r\n%s\r\n' "$rule" "$credit" "$rule"
        printf '%-30s%-27s\r\nDONE!\r\n' 'WRITING ANSI BULLETIN' 'WRITING ASCII BULLETIN'
    } >"$root/$t/expected.txt"
    if cmp -s "$root/$t/expected.txt" "$root/$t/work/out.txt"; then
        pass "$t: plain text with CR LF in the file"
    else
        fail "$t: plain text with CR LF in the file" "expected: $(od -c "$root/$t/expected.txt" | head -3 | tr -s ' ')" \
            "observed: $(od -c "$root/$t/work/out.txt" 2>&1 | head -3 | tr -s ' ')"
    fi
}

"scenario_${scenario//-/_}"
echo "scenario $scenario: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
