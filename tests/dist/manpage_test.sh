#!/usr/bin/env bash
# The generated manual page as man-db reads it: a whatis entry that lexgrog
# can parse, a page that man renders without a warning, every flag of the
# usage text and every key of the README's configuration table on it, the
# sections an operator looks for, and --insecure described as what it does.
# Usage: manpage_test.sh <page.1.gz> <exporter binary> <README.md>
set -euo pipefail
page=$1
binary=$2
readme=$3
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

whatis=$(lexgrog "$page") || fail "lexgrog cannot parse the NAME section: $whatis"
[[ $whatis == "$page: \"spacetally - "?* ]] || fail "unexpected whatis entry: $whatis"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# ASCII output, so that "\-" renders as the "-" users type.
LC_ALL=C MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/warnings.txt" ||
  fail "man -l failed"
[[ ! -s $work/warnings.txt ]] || fail "man warns: $(cat "$work/warnings.txt")"

# The title line carries the page's date and version; where mandoc is
# installed, it finds nothing to warn about either.
title=$(zcat "$page" | head -n 1)
[[ $title =~ ^\.TH\ spacetally\ 1\ [0-9]{4}-[0-9]{2}-[0-9]{2}\ \"spacetally\ [0-9.]+\"$ ]] ||
  fail "the title line has no date and version: $title"
if command -v mandoc >/dev/null; then
  lint=$(zcat "$page" | mandoc -T lint -W warning 2>&1) || true
  [[ -z $lint ]] || fail "mandoc warns: $lint"
fi

# The flags as the usage text lists them in its first column.
"$binary" --help 2>"$work/usage.txt" >/dev/null || fail "--help failed"
flags=$(grep -oE '^ +(-[a-z], )?--[a-z_]+' "$work/usage.txt" | grep -oE -- '--[a-z_]+$')
[[ -n $flags ]] || fail "no flags found in the usage text"
for flag in $flags; do
  grep -qE -- "(^|[ ,])$flag([= ]|$)" "$work/page.txt" || fail "$flag is not on the page"
done

# The keys of the configuration table, the one headed "| Key | Default |".
keys=$(awk '/^\| Key \| Default \|/ { table = 1; next }
            table && !/^\|/ { exit }
            table && /^\| `/ { split($0, cell, "`"); print cell[2] }' "$readme")
[[ $(wc -w <<<"$keys") -ge 10 ]] || fail "too few configuration keys found in $readme: $keys"
for key in $keys; do
  grep -qE -- "^ +$key \(default " "$work/page.txt" || fail "the key $key is not on the page"
done

for section in DESCRIPTION OPTIONS "CONFIGURATION FILE" FILES "EXIT STATUS" SIGNALS "SEE ALSO"; do
  grep -qx "$section" "$work/page.txt" || fail "no section $section"
done

# The usage text keeps its words; the page says what the switch really does.
insecure=$(sed -n '/^ *--insecure$/,/^$/p' "$work/page.txt")
[[ $insecure == *"does nothing else"* && $insecure != *certificate* ]] ||
  fail "--insecure is described as: $insecure"

if ((status)); then
  echo "--- rendered page:" >&2
  cat "$work/page.txt" >&2
fi
exit $status
