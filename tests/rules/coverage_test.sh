#!/usr/bin/env bash
# Every alert of the shipped rules links to a section of the runbook that
# exists, through the one runbook address of the settings group, and the
# promtool tests hold, for every alert, a case where it must fire and one
# where it must stay quiet.
# Usage: coverage_test.sh <rules file> <runbook> <rules test file>...
set -euo pipefail
rules=$1
runbook=$2
shift 2
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# Section anchors as Markdown renderers make them from "## Heading".
anchors=$(sed -n 's/^## //p' "$runbook" | tr '[:upper:]' '[:lower:]' | tr -d '`' | tr ' ' '-')

# The quiet and the firing cases of each alert name in the tests.
declare -A quiet firing
current=''
while IFS= read -r line; do
  if [[ $line =~ ^[[:space:]]*alertname:[[:space:]]*([A-Za-z]+) ]]; then
    current=${BASH_REMATCH[1]}
  elif [[ -n $current && $line =~ ^[[:space:]]*exp_alerts:[[:space:]]*\[\][[:space:]]*$ ]]; then
    quiet[$current]=1
    current=''
  elif [[ -n $current && $line =~ ^[[:space:]]*exp_alerts:[[:space:]]*$ ]]; then
    firing[$current]=1
    current=''
  fi
done < <(cat "$@")

# The runbook address is set once, as the label of a recorded constant, and
# every alert's runbook_url reads it back and adds its section.
base=$(awk '/- record: spacetally:setting_runbook$/ { inside = 1; next }
            inside && /url:/ { sub(/.*url: */, ""); print; exit }' "$rules")
[[ $base == *runbook.md ]] || fail "no runbook address in the settings of $rules: $base"
lookup='{{ with query "spacetally:setting_runbook" }}{{ . | first | label "url" }}{{ end }}'

alerts=$(sed -n 's/^[[:space:]]*- alert:[[:space:]]*//p' "$rules")
[[ -n $alerts ]] || fail "no alert in $rules"
for alert in $alerts; do
  url=$(awk -v a="$alert" '
    $0 ~ "- alert: " a "$" { inside = 1; next }
    /- alert:/ { inside = 0 }
    inside && /runbook_url:/ { sub(/^[^:]*runbook_url: */, ""); gsub(/^\047|\047$/, ""); print; exit }' "$rules")
  [[ -n $url ]] || { fail "$alert has no runbook_url"; continue; }
  [[ $url == "$lookup#"* ]] || fail "$alert: its runbook_url does not read the runbook address: $url"
  grep -qx "${url#*#}" <<<"$anchors" || fail "$alert: the runbook has no section #${url#*#}"
  [[ -n ${firing[$alert]:-} ]] || fail "$alert: no test case where it fires"
  [[ -n ${quiet[$alert]:-} ]] || fail "$alert: no test case where it stays quiet"
done
exit $failed
