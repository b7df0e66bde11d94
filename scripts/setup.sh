#!/usr/bin/env bash
# Installs the Debian packages that a job needs and are missing, and does nothing when all are there.
#
#   bash scripts/setup.sh JOB...      JOB: program, tests, fuzz, package (lintian), bench,
#                                          style (clang-format, shellcheck and clang-tidy, as CI
#                                          checks)
#
# As root it installs them with apt-get; as anyone else it prints the apt-get line to run as root and
# exits 1, so that a command chained after it with && does not start.
set -eu

need=()
want() { # want PACKAGE TEST...: PACKAGE is needed unless TEST succeeds
  local package=$1
  shift
  "$@" >/dev/null 2>&1 || need+=("$package")
}
have() { command -v "$1"; }
# libFuzzer's runtime is there when a one-line fuzz target links with the clang++ at hand.
fuzzer_links() {
  local probe status
  probe=$(mktemp -d) || return 1
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    >"$probe/probe.cpp"
  status=0
  clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" || status=1
  rm -rf "$probe"
  return "$status"
}

[ $# -gt 0 ] || set -- program
for job in "$@"; do
  case $job in
  program) # the build, and iconv for the demonstration
    want cmake have cmake
    want g++ have g++
    want ninja-build have ninja
    want libc-bin have iconv
    ;;
  tests)
    want cmake have cmake
    want g++ have g++
    want ninja-build have ninja
    want libgtest-dev test -e /usr/include/gtest/gtest.h
    want tmux have tmux
    want util-linux have runuser # and unshare, for the crontab test's install routes
    want strace have strace
    want libc-bin have iconv
    want acl have setfacl   # a bulletin with an ACL, and one with an extended attribute
    want attr have setfattr
    want cron have crontab  # the README's crontab steps, on both install routes
    want faketime have faketime # dates past year 9999 (offset form, on the dynamic build)
    want e2fsprogs have chattr # an append-only or immutable bulletin or directory
    want bindfs have bindfs # FUSE views of a board directory, whose locks are each view's own
    want fuse3 have fusermount3
    ;;
  fuzz) # clang and the libFuzzer runtime that goes with it
    want cmake have cmake
    want ninja-build have ninja
    want clang have clang++
    major=14
    if have clang++ >/dev/null; then major=$(clang++ -dumpversion | cut -d. -f1); fi
    want "libclang-rt-$major-dev" fuzzer_links
    ;;
  package)
    want lintian have lintian
    ;;
  style) # the formatting, shell-script and clang-tidy checks
    want clang-format have clang-format
    want shellcheck have shellcheck
    want clang-tidy have clang-tidy
    ;;
  bench) # the static floors, GNU time for peak memory, strace for the lock figures
    want gcc have gcc
    want libc6-dev compgen -G '/usr/lib/*/libc.a'
    want time test -x /usr/bin/time
    want strace have strace
    ;;
  *)
    echo "setup.sh: unknown job '$job' (program, tests, fuzz, package, bench or style)" >&2
    exit 2
    ;;
  esac
done

[ ${#need[@]} -gt 0 ] || exit 0
# Each package once, in the order first asked for.
mapfile -t need < <(printf '%s\n' "${need[@]}" | awk '!seen[$0]++')

if [ "$(id -u)" -ne 0 ] || ! have apt-get >/dev/null; then
  echo "setup.sh: missing ${need[*]}; install them as root with:" >&2
  echo "  apt-get install ${need[*]}" >&2
  exit 1
fi
echo "setup.sh: installing ${need[*]}"
apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}"
