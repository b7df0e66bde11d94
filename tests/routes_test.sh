#!/usr/bin/env bash
# A sysop's day on each install route, typed as the README has it: its lines are taken from
# README.md (each must be there, word for word) and run as root, with only build-program/ put in
# the build directory's place:
#   install the program, make the board's user and directories, RESET, a call tried by hand, the
#   route's crontab; then the three mends of "When a run fails", each after bringing about the state
#   it mends, the program's line on standard error checked against the one the README and the
#   manual quote; then the removal: the crontab, the program, the board's directory and user.
# Afterwards /etc, /usr, /var and /srv must be as they were (the system's own logs, caches and
# package database aside, and the account files' backups ending in -). On the cmake --install
# route a package is also built after the install, before the removal, which must still be whole.
#
# Everything runs in a private mount namespace (unshare -m) with an overlay on each of those
# directories, so the real system is never changed: useradd, crontab, dpkg and cmake --install
# write into the overlays alone.
#
#   bash tests/routes_test.sh BUILD_DIR SOURCE_DIR
#
# Exits 77 (skipped) unless run as root with unshare, overlay mounts and the tools the README uses
# (crontab, useradd, userdel, runuser, dpkg, cpack); also when a wktally or a user bbs is already on
# this machine, which the day would meet.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=support/checks.sh
. "$here/support/checks.sh"

skip() {
    echo "$*; not run" >&2
    exit 77
}

# The directories the day may change, each under an overlay of its own.
covered=(/etc /usr /var /srv)

# snapshot: every entry under the covered directories, with its type, mode and owner, and a regular
# file's size; the contents of the files the day writes into. Left out: the system's own logs,
# caches, temporary files, package and unit state, and the account files' backups.
snapshot() {
    find "${covered[@]}" -xdev \( -path /var/log -o -path /var/cache -o -path /var/lib/dpkg \
        -o -path /var/backups -o -path /var/lib/man-db -o -path /var/lib/apt -o -path /var/tmp \
        -o -path /var/lib/systemd -o -path '/etc/*-' \) -prune \
        -o -printf '%p %y %m %u %g %s\n' 2>/dev/null |
        awk '$2 == "d" { $6 = "" } { print }' | sort
    # The contents of the files the day writes into: the accounts, the crontabs and the board.
    find /etc /var/spool /srv -xdev -path '/etc/*-' -prune -o -type f -print0 2>/dev/null |
        sort -z | xargs -0 -r md5sum
}

# in_readme LINE: LINE stands in README.md on a line of its own (indented or not), or between
# backquotes.
in_readme() {
    sed 's/^ *//' "$source/README.md" | grep -qxF -- "$1" || grep -qF -- "\`$1\`" "$source/README.md"
}
# in_manual LINE: LINE stands in the manual, as it renders (\- as -, \e as \).
in_manual() {
    sed 's/\\-/-/g; s/\\e/\\/g; s/^ *//' "$source/doc/wktally.1" | grep -qF -- "$1"
}
# step LINE: runs the README's LINE (checked to be there) as root, build-program/ put in the build
# directory's place; a failure is reported with its output.
step() {
    local line=$1 command out
    if ! in_readme "$line"; then
        fail "README.md has the line: $line"
        return 1
    fi
    command=${line//build-program/$build}
    if out=$(bash -c "$command" 2>&1 </dev/null); then
        pass "as written: $line"
    else
        fail "as written: $line" "${out:-exit status $?}"
        return 1
    fi
}

# mend NAME LINE FIX: the board's call fails with the standard-error LINE, which the README and the
# manual quote; the README's FIX, run as written, mends it: the next call counts and exits 0.
mend() {
    local name=$1 line=$2 fix=$3 err before
    err=$(cd /srv/bbs && runuser -u bbs -- wktally /srv/bbs/text/weekly 2>&1 >/dev/null)
    check "$name: the call's line on standard error" "$line" "$err"
    if in_readme "$line"; then pass "$name: README.md quotes it"; else fail "$name: README.md quotes: $line"; fi
    if in_manual "$line"; then pass "$name: the manual quotes it"; else fail "$name: the manual quotes: $line"; fi
    if in_manual "$fix"; then pass "$name: the manual gives the mend"; else fail "$name: the manual gives: $fix"; fi
    step "$fix"
    before=$(today_count /srv/bbs)
    err=$(cd /srv/bbs && runuser -u bbs -- wktally /srv/bbs/text/weekly 2>&1 >/dev/null)
    check "$name: after the mend the call exits 0 and says nothing" "0 " "$? $err"
    check "$name: after the mend the call is counted" "$((before + 1))" "$(today_count /srv/bbs)"
}

readme_removal_of_install() {
    sed -n 's/^ *\(xargs rm \|rmdir \)/\1/p' "$source/README.md"
}

# --inside ROUTE BUILD SOURCE SCRATCH: the day, in the private namespace.
if [ "${1-}" = --inside ]; then
    route=$2 build=$3 source=$4 scratch=$5
    export LC_ALL=C PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
    umask 022
    before=$(snapshot)
    for dir in "${covered[@]}"; do
        mkdir -p "$scratch$dir.upper" "$scratch$dir.work"
        mount -t overlay overlay -o "lowerdir=$dir,upperdir=$scratch$dir.upper,workdir=$scratch$dir.work" \
            "$dir" || exit 3
    done
    [ "$(snapshot)" = "$before" ] || { echo "the overlays do not show the system as it is" >&2; exit 3; }

    # Set up, as the README says.
    if [ "$route" = package ]; then
        step "(cd build-program && cpack -G DEB) && dpkg -i build-program/wktally_1.0_amd64.deb"
        rm -rf "$build/wktally_1.0_amd64.deb" "$build/_CPack_Packages"
        check "package: wktally is /usr/bin/wktally" /usr/bin/wktally "$(command -v wktally)"
        crontab_line="crontab -u bbs /usr/share/doc/wktally/examples/crontab"
    else
        step "cmake --install build-program --prefix /usr/local"
        check "local: wktally is /usr/local/bin/wktally" /usr/local/bin/wktally "$(command -v wktally)"
        crontab_line="crontab -u bbs /usr/local/share/doc/wktally/examples/crontab"
    fi
    step "useradd --system --user-group --no-create-home --shell /usr/sbin/nologin bbs"
    step "install -d -o bbs -g bbs /srv/bbs /srv/bbs/text"
    step "cd /srv/bbs && runuser -u bbs -- wktally RESET"
    # The logon event's line, tried by hand as the README says: runuser -u bbs -- in front.
    in_readme "cd /srv/bbs && wktally /srv/bbs/text/weekly" || fail "README.md has the logon line"
    in_readme "runuser -u bbs --" || fail "README.md says to put runuser -u bbs -- in front"
    out=$(cd /srv/bbs && runuser -u bbs -- wktally /srv/bbs/text/weekly 2>&1 >/dev/null)
    check "$route: the call tried by hand says nothing on standard error" "" "$out"
    check "$route: the call is counted" 2 "$(today_count /srv/bbs)"
    step "$crontab_line"
    check "$route: the board's crontab is the example" "$(grep -v '^#' "$source/doc/examples/crontab")" \
        "$(crontab -u bbs -l 2>/dev/null | grep -v '^#')"

    # The mends, each state brought about the way the README says it comes.
    if [ "$route" = local ]; then
        chown root:root /srv/bbs
        rm /srv/bbs/wktally.dat
        (cd /srv/bbs && wktally RESET >/dev/null)
        mend "a tally root made" "wktally: /srv/bbs/wktally.dat: Permission denied (0001:0001)" \
            "chown bbs:bbs /srv/bbs/wktally.dat"
        chown bbs:bbs /srv/bbs
        chown root:root /srv/bbs/text
        rm /srv/bbs/text/WEEKLY.ANS /srv/bbs/text/WEEKLY.ASC
        (cd /srv/bbs && wktally /srv/bbs/text/weekly >/dev/null)
        mend "bulletins root made" "wktally: /srv/bbs/text/WEEKLY.ANS: Permission denied (0003:0001)" \
            "chown bbs:bbs /srv/bbs/text /srv/bbs/text/WEEKLY.ANS /srv/bbs/text/WEEKLY.ASC"
        chmod 0200 /srv/bbs/wktally.dat
        mend "a write-only tally" \
            "wktally: /srv/bbs/wktally.dat: write-only for this user: a run must read it too (chmod ug+rw /srv/bbs/wktally.dat) (0001:0003)" \
            "chmod ug+rw /srv/bbs/wktally.dat"
        # A package built after the install must leave its removal whole.
        # (The README's package line, its first half: the package is built, not installed.)
        if out=$(cd "$build" && cpack -G DEB 2>&1); then
            pass "local: a package built after the install"
        else
            fail "local: a package built after the install" "$out"
        fi
        rm -rf "$build/wktally_1.0_amd64.deb" "$build/_CPack_Packages"
    fi

    # The removal, as the README says.
    step "crontab -u bbs -r"
    if [ "$route" = package ]; then
        step "dpkg -r wktally"
        check "package: dpkg knows no wktally afterwards" "" "$(dpkg-query -W -f '${Status}' wktally 2>/dev/null)"
    else
        mapfile -t removal < <(readme_removal_of_install)
        [ ${#removal[@]} -ge 2 ] || fail "README.md has the removal lines of cmake --install"
        for line in "${removal[@]}"; do step "$line"; done
    fi
    step "rm -r /srv/bbs"
    step "userdel bbs"
    after=$(snapshot)
    if [ "$after" = "$before" ]; then
        pass "$route: after the removal the system is as it was, crontab included"
    else
        mapfile -t differences < <(diff <(echo "$before") <(echo "$after") | grep '^[<>]')
        fail "$route: after the removal the system is as it was, crontab included" "${differences[@]}"
    fi
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
fi

[ $# -eq 2 ] || {
    echo "usage: $0 BUILD_DIR SOURCE_DIR" >&2
    exit 2
}
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
if [ "$(id -u)" -ne 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
    skip "not root, or unshare -m not permitted"
fi
for tool in crontab useradd userdel runuser dpkg cpack; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
if [ -e /usr/bin/wktally ] || [ -e /usr/local/bin/wktally ]; then skip "wktally is installed on this machine"; fi
if getent passwd bbs >/dev/null || getent group bbs >/dev/null; then skip "a user or group bbs is on this machine"; fi
[ -d /srv ] || skip "no /srv here"

scratch_root routes
total=0
for route in package local; do
    echo "--- $route"
    mkdir "$root/$route"
    unshare -m --propagation private -- bash "${BASH_SOURCE[0]}" --inside "$route" "$build" "$source" \
        "$root/$route"
    status=$?
    [ "$status" -ne 3 ] || skip "an overlay cannot be mounted here"
    [ "$status" -eq 0 ] || total=1
done
exit "$total"
