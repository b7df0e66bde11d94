#!/usr/bin/env bash
# Checks the Debian package as a sysop receives it.
#
#   package_test.sh contents CPACK BUILD_DIR PACKAGE_DIR SOURCE_DIR STATIC
#       builds the package with cpack into PACKAGE_DIR (emptied first) and checks its files, their
#       modes and contents, and its control fields; STATIC (1 or 0) says whether the program is
#       linked statically, and so whether the lintian override for that belongs in the package;
#   package_test.sh lintian CPACK BUILD_DIR PACKAGE_DIR SOURCE_DIR STATIC
#       runs lintian on the package in PACKAGE_DIR: no error and no warning; exits 77 (skipped) when
#       lintian is not installed; lintian's own temporary files go to a scratch directory under
#       PACKAGE_DIR, removed when it ends;
#   package_test.sh install CMAKE BUILD_DIR SCRATCH_DIR SOURCE_DIR STATIC
#       installs with cmake --install into prefixes under SCRATCH_DIR shaped like Debian's /usr/local,
#       checks the files, then runs the README's removal commands there: each prefix must end as it
#       began, no file or directory of the install left and nothing else taken, also when a package
#       was built from BUILD_DIR after the install.
set -euo pipefail
mode=$1 cpack=$2 build=$3 out=$4 source=$5 static=$6

fail() {
  echo "package: $*" >&2
  exit 1
}
the_deb() {
  local debs=("$out"/wktally_*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then fail "expected one wktally_*.deb in $out"; fi
  echo "${debs[0]}"
}

if [ "$mode" = lintian ]; then
  command -v lintian >/dev/null || {
    echo "lintian not installed (apt-get install lintian): not run"
    exit 77
  }
  deb=$(the_deb)
  # lintian leaves files in its TMPDIR: a scratch directory here, removed however the run ends.
  scratch=$(mktemp -d "$out/lintian-tmp.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  # Notes are shown; an error or a warning fails the test.
  TMPDIR=$scratch lintian --fail-on error,warning --display-info "$deb"
  echo "lintian: no error or warning in $(basename "$deb")"
  exit 0
fi

if [ "$mode" = install ]; then
  cmake=$cpack scratch=$out
  # The README's removal commands: its lines that start (indented or not) with xargs rm or rmdir,
  # each a command for /usr/local and build-program/.
  mapfile -t removal < <(sed -n 's/^ *\(xargs rm \|rmdir \)/\1/p' "$source/README.md")
  printf '%s\n' "${removal[@]}" | grep -q '^xargs rm -- < build-program/install_manifest.txt$' ||
    fail "README.md has no 'xargs rm -- < build-program/install_manifest.txt' line"
  printf '%s\n' "${removal[@]}" | grep -q '^rmdir ' || fail "README.md has no rmdir line"
  rm -rf "$scratch"
  # Each prefix: the directories and files it holds before the install.
  #   debian  bin and share/man, as Debian 12's base-files leaves /usr/local
  #   shared  also another program's manual page and documents, which must stay
  for shape in debian shared; do
    prefix=$scratch/$shape/usr/local
    mkdir -p "$prefix/bin" "$prefix/share/man"
    if [ "$shape" = shared ]; then
      mkdir -p "$prefix/share/man/man1" "$prefix/share/doc/other"
      echo other >"$prefix/share/man/man1/other.1"
      echo other >"$prefix/share/doc/other/README"
    fi
    before=$(cd "$prefix" && find . | sort)
    "$cmake" --install "$build" --prefix "$prefix" >/dev/null || fail "$shape: cmake --install failed"
    for file in bin/wktally share/man/man1/wktally.1.gz share/doc/wktally/copyright \
      share/doc/wktally/README.md.gz share/doc/wktally/examples/crontab share/doc/wktally/examples/logon-event; do
      [ -f "$prefix/$file" ] || fail "$shape: cmake --install put no $file in place"
    done
    [ -x "$prefix/bin/wktally" ] || fail "$shape: bin/wktally is not executable"
    [ ! -e "$prefix/share/lintian" ] || fail "$shape: the lintian override belongs in the package only"
    # A package built from the same directory after the install leaves the install's list alone.
    if [ "$shape" = shared ]; then
      (cd "$build" && "$(dirname "$cmake")/cpack" -G DEB -B "$scratch/package") >/dev/null 2>&1 ||
        fail "cpack after cmake --install failed"
    fi
    for line in "${removal[@]}"; do
      command=${line//\/usr\/local/$prefix}
      command=${command//build-program\//$build/}
      bash -c "$command" || fail "$shape: the README's removal command failed: $line"
    done
    after=$(cd "$prefix" && find . | sort)
    [ "$after" = "$before" ] || fail "$shape: after the README's removal commands the prefix differs:
$(diff <(echo "$before") <(echo "$after") || true)"
  done
  rm -rf "$scratch"
  echo "package: cmake --install and the README's removal commands leave /usr/local as it was"
  exit 0
fi
[ "$mode" = contents ] || fail "unknown mode $mode"

rm -rf "$out"
mkdir -p "$out"
(cd "$build" && "$cpack" -G DEB -B "$out") >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log" >&2
  fail "cpack failed"
}
deb=$(the_deb)

# Exactly these files, owned by root, with these modes.
expected="-rwxr-xr-x root/root ./usr/bin/wktally
-rw-r--r-- root/root ./usr/share/doc/wktally/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/wktally/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/wktally/copyright
-rw-r--r-- root/root ./usr/share/doc/wktally/examples/crontab
-rw-r--r-- root/root ./usr/share/doc/wktally/examples/logon-event
-rw-r--r-- root/root ./usr/share/lintian/overrides/wktally
-rw-r--r-- root/root ./usr/share/man/man1/wktally.1.gz"
[ "$static" = 1 ] || expected=$(grep -v lintian/overrides <<<"$expected")
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k3)
[ "$actual" = "$expected" ] || fail "files differ from the expected list:
$actual"

root=$out/root
dpkg-deb -x "$deb" "$root"

# The binary is stripped: no symbol table left.
! readelf -S "$root/usr/bin/wktally" | grep -q '\.symtab' || fail "usr/bin/wktally is not stripped"

# Compressed files are gzip -9n: no name (flag 08h) and no time stamp (bytes 4-7) in the header.
for gz in usr/share/man/man1/wktally.1.gz usr/share/doc/wktally/changelog.gz usr/share/doc/wktally/README.md.gz; do
  gzip -t "$root/$gz" || fail "$gz is not a valid gzip file"
  header=$(od -An -tx1 -N8 "$root/$gz" | tr -d ' \n')
  if [ $((0x${header:6:2} & 8)) -ne 0 ] || [ "${header:8:8}" != 00000000 ]; then
    fail "$gz keeps a name or time stamp (header $header): compress with gzip -9n"
  fi
done
gzip -dc "$root/usr/share/man/man1/wktally.1.gz" | cmp -s - "$source/doc/wktally.1" ||
  fail "the packaged manual page is not doc/wktally.1"
gzip -dc "$root/usr/share/doc/wktally/README.md.gz" | cmp -s - "$source/README.md" ||
  fail "the packaged README is not README.md"

# The crontab mails a failed job's line to a user who reads it: MAILTO is set before the job, to
# root, with a comment above it saying to put the sysop's address there.
crontab=$source/doc/examples/crontab
mailto_at=$({ grep -n -m 1 '^MAILTO=' "$crontab" || true; } | cut -d: -f1)
job_at=$({ grep -n -m 1 -vE '^(#|[A-Za-z_][A-Za-z0-9_]*=|[[:space:]]*$)' "$crontab" || true; } | cut -d: -f1)
[ -n "$mailto_at" ] || fail "examples/crontab sets no MAILTO"
[ -n "$job_at" ] || fail "examples/crontab has no job"
[ "$mailto_at" -lt "$job_at" ] || fail "examples/crontab sets MAILTO after its job, where cron ignores it for the job"
[ "$(sed -n "${mailto_at}p" "$crontab")" = MAILTO=root ] || fail "examples/crontab's MAILTO is not root"
comments_above=$(sed -n "1,$((mailto_at - 1))p" "$crontab" | tac | sed '/^#/!q')
grep -q '^#.*address' <<<"$comments_above" ||
  fail "examples/crontab has no comment above MAILTO saying to put the sysop's address there"
# The examples are the ones in doc/examples, and the README and the manual page show the crontab's
# PATH, MAILTO and job lines and the logon-event line as they are shipped (indented or not).
for doc in README.md doc/wktally.1; do
  doc_lines=$(sed 's/^ *//' "$source/$doc")
  for example in crontab logon-event; do
    while IFS= read -r line; do
      grep -qxF -- "$line" <<<"$doc_lines" || fail "$doc lacks examples/$example's line: $line"
    done < <(grep -v '^#' "$source/doc/examples/$example")
  done
done
for example in crontab logon-event; do
  cmp -s "$root/usr/share/doc/wktally/examples/$example" "$source/doc/examples/$example" ||
    fail "the packaged examples/$example is not doc/examples/$example"
done

version=$(dpkg-deb -f "$deb" Version)
first=$(gzip -dc "$root/usr/share/doc/wktally/changelog.gz" | head -n 1)
[[ $first == "wktally ($version) "* ]] || fail "changelog starts '$first', not with version $version"

# The copyright file is machine-readable and carries the ISC licence exactly as in LICENSE.
copyright=$root/usr/share/doc/wktally/copyright
[ "$(head -n 1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "copyright lacks the Format line"
grep -qx 'License: ISC' "$copyright" || fail "copyright names no ISC licence"
text=$(sed -n '/^License: ISC$/,$p' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//')
[ "$text" = "$(sed '1,/^$/d' "$source/LICENSE")" ] || fail "copyright's licence text differs from LICENSE"

# The version names the holder LICENSE names, and the licence.
holder=$(sed -n '1s/^Copyright (c) //p' "$source/LICENSE")
version_text=$("$root/usr/bin/wktally" --version)
grep -qxF "Copyright (C) $holder" <<<"$version_text" || fail "--version lacks 'Copyright (C) $holder'"
grep -q '^License ISC: ' <<<"$version_text" || fail "--version names no ISC licence"

if [ "$static" = 1 ]; then
  grep -qx 'statically-linked-binary \[usr/bin/wktally\]' "$root/usr/share/lintian/overrides/wktally" ||
    fail "the lintian override for the static link is missing"
fi

# Control fields: a maintainer in Name <address> form, description lines within 80 columns.
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ $maintainer =~ ^[^\<\>]+\ \<[^\<\>@\ ]+@[^\<\>@\ ]+\>$ ]] || fail "Maintainer '$maintainer' is not Name <address>"
long=$(dpkg-deb -f "$deb" Description | awk 'length > 80')
[ -z "$long" ] || fail "description lines over 80 columns: $long"
[ "$(dpkg-deb -f "$deb" Package)" = wktally ] || fail "package name is not wktally"

echo "package: $(basename "$deb") holds the expected files"
