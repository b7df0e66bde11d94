# shellcheck shell=bash
# The ok/FAIL lines and counts of the shell tests; sourced. Each script ends with
#   echo "$passed passed, $failed failed"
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
