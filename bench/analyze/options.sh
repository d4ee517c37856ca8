#!/usr/bin/env bash
# The cost of the optional families: one answer of the collector with none
# of them (plain) against one with every option on (rich: the three
# families, top_owners 5, a deeper rule at depth 4 over <deeper-path>), side
# by side on the same warm tree. The two alternate within each round (plain,
# rich, rich, plain), so that a change in the host's speed during the run
# weighs on both. Prints the median CPU time (user + sys) and peak resident
# memory above the idle process of each, and their ratio.
#   bench/analyze/options.sh <tree-dir> <deeper-path> [rounds]
# Build first: cmake -B build/bench -DCMAKE_BUILD_TYPE=Release -DSPACETALLY_BUILD_BENCH=ON
set -euo pipefail
tree=${1:?usage: $0 <tree-dir> <deeper-path> [rounds]}
deeper=${2:?usage: $0 <tree-dir> <deeper-path> [rounds]}
rounds=${3:-5}
bench=${BUILD_DIR:-build/bench}/bench/analyze/answer_bench
du -s "$tree" >/dev/null  # warm the caches
results=$(for _ in $(seq "$rounds"); do
  "$bench" "$tree" plain 2>&1 | tail -1
  "$bench" "$tree" rich "$deeper" 2>&1 | tail -1
  "$bench" "$tree" rich "$deeper" 2>&1 | tail -1
  "$bench" "$tree" plain 2>&1 | tail -1
done)
median() {  # median <label> <field number>
  echo "$results" | awk -v l="$1" -v f="$2" '$1 == l { print $f }' | sort -g |
    awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
for l in plain rich; do
  echo "$l: cpu $(median $l 7) s, peak above idle $(median $l 5) KiB, samples $(median $l 3)" \
    "($(echo "$results" | grep -c "^$l ") runs)"
done
echo "rich/plain cpu: $(echo "$(median rich 7) $(median plain 7)" | awk '{ printf "%.3f", $1 / $2 }')"
