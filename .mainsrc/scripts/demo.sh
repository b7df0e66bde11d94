#!/usr/bin/env bash
# Counts one call in demo/ and shows the ANSI bulletin as a caller's terminal would: the board's own
# control lines (01h L, 01h P) left out, code page 437 shown as UTF-8.
#
#   bash scripts/demo.sh [path/to/wktally]     default: build-program/wktally, else build/wktally
#
# The first time, demo/wktally.dat is seeded with a sample week of calls: 324 calls since 12-01-2026,
# Friday the busiest day. Remove demo/ to start again.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-}
if [ -z "$binary" ]; then
  binary=$root/build-program/wktally
  [ -x "$binary" ] || [ ! -x "$root/build/wktally" ] || binary=$root/build/wktally
fi
if [ ! -x "$binary" ]; then
  echo "demo.sh: no program at $binary; build it first:" >&2
  echo "  cmake --preset program && cmake --build --preset program" >&2
  exit 1
fi
mkdir -p "$root/demo"
cd "$root/demo"

# One little-endian 32-bit count as printf escapes.
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
if [ ! -e wktally.dat ]; then
  record="12-01-2026"
  # Sunday first, as the tally stores them.
  for count in 31 52 47 45 50 61 38; do record+=$(le32 "$count"); done
  printf '%b' "$record" >wktally.dat
  # As the program makes it: no other user may read it (and hold a read lock that stops every run).
  chmod o-rw wktally.dat
fi

"$binary" bulletin >/dev/null
grep -av $'^\x01' BULLETIN.ANS | iconv -f CP437 -t UTF-8 | tr -d '\r'
printf '\033[0m'
