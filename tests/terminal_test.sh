#!/usr/bin/env bash
# Runs wktally in a real 80x25 terminal (a detached tmux server) and checks
# what the screen, the cursor and the terminal settings look like.
#
#   bash tests/terminal_test.sh PATH_TO_WKTALLY
#
# Needs tmux; works without a controlling terminal.  Each run gets its own
# tmux server and temp dir, both removed on every exit.
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 PATH_TO_WKTALLY" >&2
    exit 2
fi
if [ ! -x "$1" ]; then
    echo "not an executable: $1" >&2
    exit 2
fi
if ! command -v tmux >/dev/null 2>&1; then
    echo "tmux is not installed; skipping the terminal checks" >&2
    exit 77
fi
prog=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

export LC_ALL=C
unset TMUX TMUX_PANE
root=$(mktemp -d "${TMPDIR:-/tmp}/wktally-term.XXXXXX") || exit 2
if [ "${#root}" -gt 80 ]; then # keep the socket path short enough
    rmdir "$root"
    root=$(mktemp -d /tmp/wktally-term.XXXXXX) || exit 2
fi

tm() { tmux -S "$root/tmux.sock" -f /dev/null "$@"; }
cleanup() {
    tm kill-server >/dev/null 2>&1
    rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

passed=0
failed=0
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
# check NAME EXPECTED ACTUAL
check() {
    if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected: $2" "observed: $3"; fi
}

rule=$(printf '%76s' '' | tr ' ' '-')
credit='WKTALLY 1.0 - Calls by Day of the Week'
progress_row=$(printf '%-29s%-30s%s' 'WRITING ANSI BULLETIN' 'WRITING ASCII BULLETIN' 'DONE!')

# The pane command: records the terminal settings around the program, its
# exit status and (mode "key") the next key still waiting on the terminal,
# then sets the pane title to "finished".  tmux handles the pane output in
# order, so once the title is seen, all of the program's output has reached
# the screen.  Nothing here moves the cursor or writes to the screen.
cat >"$root/pane.sh" <<'EOF'
ctl=$1 mode=$2
shift 2
stty -g >"$ctl/stty.before" 2>&1
"$@"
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
        "$(printf '%q ' bash "$root/pane.sh" "$root/$name/ctl" "$mode" "$@")"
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
finished() { [ "$(tm display -p -t "$1" '#{pane_title}')" = finished ]; }
screen_has() { tm capture-pane -p -t "$1" | grep -q -- "$2"; }

# Screen rows of session $1 into the array "rows" (rows[1] is the top row).
load_rows() {
    local -a lines
    mapfile -t lines < <(tm capture-pane -p -t "$1")
    rows=("" "${lines[@]}")
    while [ "${#rows[@]}" -le 25 ]; do rows+=(""); done
}
dump_screen() {
    local r
    echo "       screen of $1:"
    load_rows "$1"
    for ((r = 1; r <= 25; r++)); do printf '       %2d|%s\n' "$r" "${rows[r]}"; done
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
    check "$name: scroll region reset to the whole screen" "0 24" \
        "$(tm display -p -t "$name" '#{scroll_region_upper} #{scroll_region_lower}')"
    check "$name: alternate screen not in use" 0 "$(tm display -p -t "$name" '#{alternate_on}')"
    if cmp -s "$ctl/stty.before" "$ctl/stty.after"; then
        pass "$name: terminal settings restored"
    else
        fail "$name: terminal settings restored" "before: $(cat "$ctl/stty.before")" \
            "after:  $(cat "$ctl/stty.after")"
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

# a) A counting run: banner, progress row, cursor hidden during the run and
#    left at row 24 column 1, no scrolling, bulletins written.
t=count
launch "$t" plain "$prog" DEMO
if wait_for screen_has "$t" 'WRITING ASCII BULLETIN'; then
    flag=$(tm display -p -t "$t" '#{cursor_flag}')
    if [ -e "$root/$t/ctl/rc" ] || screen_has "$t" 'DONE!'; then
        fail "$t: cursor hidden during the pause" "the run ended before the cursor could be sampled"
    else
        check "$t: cursor hidden during the pause" 0 "$flag"
    fi
else
    fail "$t: progress shown" "no 'WRITING ASCII BULLETIN' within 10 s"
fi
if wait_for finished "$t"; then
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
    temps=("$root/$t/work"/.wktally.*)
    [ -e "${temps[0]}" ] || temps=()
    check "$t: no temp file left" "" "${temps[*]}"
else
    fail "$t: run finished" "not finished within 10 s"
    dump_screen "$t"
fi

# b) A key pressed during the pause ends it; the key stays unread for the
#    next program and is not echoed.
t=key
launch "$t" key "$prog" DEMO
if wait_for screen_has "$t" 'WRITING ASCII BULLETIN'; then
    start=$(date +%s%N)
    tm send-keys -t "$t" x
    if wait_for screen_has "$t" 'DONE!'; then
        end=$(date +%s%N)
        echo "info $t: DONE! shown $(((end - start) / 1000000)) ms after the key (pause without a key: ~989 ms)"
    fi
    if wait_for finished "$t"; then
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

# c) RESET shows the banner only.  After the program the pane prints a marker
#    at the cursor, which shows where the cursor was left and in which colour.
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

# d) A fatal error with stdin and stdout on the terminal: the report, then
#    "Hit any key to return to system"; the program waits for one key, takes
#    it without echoing it, and exits.
t=fatal
launch "$t" key "$prog"
report='Bad file name in module WKTALLY1 at address 0003:0001'
if wait_for screen_has "$t" 'Hit any key to return to system'; then
    load_rows "$t"
    check_banner "$t"
    check "$t: report on row 5" "$report" "${rows[5]}"
    check "$t: prompt on row 7" "Hit any key to return to system" "${rows[7]}"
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
    fail "$t: report shown" "no 'Hit any key to return to system' within 10 s"
    dump_screen "$t"
fi

# e) Standard output redirected to a file from a shell prompt: nothing from
#    the program reaches the screen, the file holds the plain text.
t=redirect
mkdir -p "$root/$t/work" "$root/bin"
ln -s "$prog" "$root/bin/wktally"
tm new-session -d -s "$t" -x 80 -y 25 -c "$root/$t/work" \
    "$(printf '%q ' env PATH="$root/bin:$PATH" PS1='$ ' HISTFILE=/dev/null bash --norc --noprofile -i)"
typed='wktally DEMO >out.txt; echo "rc=$?"'
if wait_for screen_has "$t" '^\$'; then
    tm send-keys -t "$t" -l "$typed"
    tm send-keys -t "$t" Enter
    prompt_back() { load_rows "$t" && [ "${rows[2]}" = "rc=0" ] && [ "${rows[3]}" = '$' ]; }
    if wait_for prompt_back; then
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
else
    fail "$t: shell prompt" "no prompt within 10 s"
    dump_screen "$t"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
