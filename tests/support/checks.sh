# shellcheck shell=bash
# What the shell tests share: the program under test, and the ok/FAIL lines and counts; sourced. Each script ends with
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
# check NAME EXPECTED ACTUAL
check() {
    if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected: $2" "observed: $3"; fi
}
