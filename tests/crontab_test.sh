#!/usr/bin/env bash
# Runs the job of the example crontab (doc/examples/crontab: the one the package ships and the
# README shows) the way cron runs it: as the board's user (nobody here), under env -i with cron's
# own PATH=/usr/bin:/bin (and the suite's leak-check settings, see checks.sh) and then the
# crontab's own assignments, through /bin/sh -c, with its /srv/bbs put in a scratch directory. The
# program sits where each install route puts it:
#   usr    the Debian package, /usr/bin/wktally
#   local  cmake --install --prefix /usr/local, /usr/local/bin/wktally
# Each route runs in a private mount namespace (unshare -m): an overlay on /usr/bin, or a bind mount
# over /usr/local/bin, shows the program there to that namespace only; the real /usr is never
# changed. Under it the job must reset the tally and print nothing; a job that fails (a tally the
# board user may not write) must exit 1 and leave the failure's line on standard error, which cron
# mails.
#
#   bash tests/crontab_test.sh PATH_TO_WKTALLY
#
# Exits 77 (skipped) unless run as root with unshare and mounts permitted.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
crontab=$here/../doc/examples/crontab

# --inside ROUTE SCRATCH PROGRAM: in the private namespace, put PROGRAM where ROUTE installs it,
# and make sure the other route's place does not hold one; exits 3 when it cannot.
if [ "${1-}" = --inside ]; then
    route=$2 scratch=$3 program=$4
    # An empty /usr/local/bin, or one holding only the program.
    mkdir -p "$scratch/localbin"
    if [ "$route" = local ]; then cp "$program" "$scratch/localbin/wktally"; fi
    mount --bind "$scratch/localbin" /usr/local/bin || exit 3
    if [ "$route" = usr ]; then
        mkdir -p "$scratch/upper" "$scratch/work"
        cp "$program" "$scratch/upper/wktally"
        if ! mount -t overlay overlay \
            -o "lowerdir=/usr/bin,upperdir=$scratch/upper,workdir=$scratch/work" /usr/bin 2>/dev/null; then
            # No overlay here: a package already installed can be covered instead.
            [ -e /usr/bin/wktally ] && mount --bind "$program" /usr/bin/wktally || exit 3
        fi
    elif [ -e /usr/bin/wktally ]; then
        # A package installed on this machine must not stand in for /usr/local/bin.
        : >"$scratch/not-a-program"
        mount --bind "$scratch/not-a-program" /usr/bin/wktally || exit 3
    fi
    shift 4
    exec "$@"
fi

# shellcheck source-path=SCRIPTDIR source=support/checks.sh
. "$here/support/checks.sh"
take_program "$@"
if [ "$(id -u)" -ne 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
    echo "not root, or unshare -m not permitted: the install routes cannot be staged; not run" >&2
    exit 77
fi
runuser=$(command -v runuser) || {
    echo "runuser not installed; not run" >&2
    exit 77
}

export LC_ALL=C
scratch_root cron
chmod 755 "$root"

# The crontab's assignments (NAME=value lines) and its one job's command (after the five time
# fields), its /srv/bbs the scratch board directory.
mapfile -t assignments < <(grep -E '^[A-Za-z_][A-Za-z0-9_]*=' "$crontab")
job=$(grep -vE '^(#|[A-Za-z_][A-Za-z0-9_]*=|[[:space:]]*$)' "$crontab")
[ "$(wc -l <<<"$job")" -eq 1 ] || {
    echo "expected one job line in $crontab, found: $job" >&2
    exit 2
}
command=$(sed -E 's/^([^[:space:]]+[[:space:]]+){5}//' <<<"$job")
board=$root/srv/bbs
command=${command//\/srv\/bbs/$board}

# cron_job ROUTE: runs the job as nobody under cron's environment; leaves its exit status, standard
# output and standard error in $status, $out and $err.
cron_job() {
    rm -rf "${root:?}/$1"
    mkdir "$root/$1"
    unshare -m --propagation private -- bash "${BASH_SOURCE[0]}" --inside "$1" "$root/$1" "$prog" \
        "$runuser" -u nobody -- env -i PATH=/usr/bin:/bin HOME=/ LOGNAME=nobody SHELL=/bin/sh \
        "${quiet_leaks[@]}" "${assignments[@]}" /bin/sh -c "$command" >"$root/out" 2>"$root/err"
    status=$?
    out=$(cat "$root/out") err=$(cat "$root/err")
}

# A tally of 38 bytes: a start date and seven counts of 5.
old_tally() {
    printf '01-02-2000' >"$board/wktally.dat"
    for _ in 1 2 3 4 5 6 7; do printf '\005\000\000\000' >>"$board/wktally.dat"; done
}
tally_text() { printf '%s %s' "$(head -c 10 "$board/wktally.dat")" \
    "$(od -An -v -j 10 -N 28 -t d4 "$board/wktally.dat" | xargs)"; }

for route in usr local; do
    rm -rf "$root/srv"
    mkdir -p "$board"
    chown nobody "$board"
    old_tally
    chown nobody "$board/wktally.dat"
    before=$(date +%m-%d-%Y)
    cron_job "$route"
    after=$(date +%m-%d-%Y)
    if [ "$status" -eq 3 ]; then
        echo "the $route route cannot be staged here (mount refused); not run" >&2
        exit 77
    fi
    check "$route: the job exits 0" 0 "$status"
    check "$route: the job prints nothing (mail only on failure)" "" "$out$err"
    reset=$(tally_text)
    if [ "$reset" = "$before 1 1 1 1 1 1 1" ] || [ "$reset" = "$after 1 1 1 1 1 1 1" ]; then
        pass "$route: the tally is reset to today"
    else
        fail "$route: the tally is reset to today" "tally: $reset"
    fi

    # A tally left by a run as root: the board's user may not write it.
    old_tally
    chown root "$board/wktally.dat"
    chmod 644 "$board/wktally.dat"
    cron_job "$route"
    check "$route: a failing job exits 1" 1 "$status"
    check "$route: its standard output stays discarded" "" "$out"
    check "$route: its standard error says what failed, with the tally's whole path" \
        "wktally: $(cd "$board" && pwd -P)/wktally.dat: Permission denied (0001:0004)" "$err"
    check "$route: the tally stays as it was" "01-02-2000 5 5 5 5 5 5 5" "$(tally_text)"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
