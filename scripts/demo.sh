#!/usr/bin/env bash
# Counts one call in demo/ (seeded with a sample week the first time) and shows the ANSI bulletin as a
# caller's terminal would: the board's own control lines left out, code page 437 shown as UTF-8.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$root/build/wktally}
mkdir -p "$root/demo"
cd "$root/demo"

# One little-endian 32-bit count as printf escapes.
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
if [ ! -e wktally.dat ]; then
  record="12-01-2026"
  for count in 31 52 47 45 50 61 38; do record+=$(le32 "$count"); done
  printf "$record" > wktally.dat
fi

"$binary" bulletin > /dev/null
grep -av $'^\x01' BULLETIN.ANS | iconv -f CP437 -t UTF-8 | tr -d '\r'
printf '\033[0m'
