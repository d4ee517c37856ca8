#!/usr/bin/env bash
# The folded analysis the collector runs (keep depth 2) against the full tree
# and GNU du -s on the same warm tree, side by side in one run: wall, CPU
# (user + sys) and peak resident memory, each the median of five runs.
#   bench/analyze/fold.sh <tree-dir>
# Build first: cmake -B build/bench -DCMAKE_BUILD_TYPE=Release -DSPACETALLY_BUILD_BENCH=ON
set -euo pipefail
tree=${1:?usage: $0 <tree-dir>}
bench=${BUILD_DIR:-build/bench}/bench/analyze/analyze_bench
du -s "$tree" >/dev/null  # warm the caches
measure() {  # measure <label> <command...>: median wall, cpu, peak
  local label=$1
  shift
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f "%e %U %S %M" "$@" 2>&1 >/dev/null | tail -1
  done | awk '{print $1, $2 + $3, $4}' | sort -n -k1 | sed -n 3p |
    awk -v l="$label" '{printf "%-8s wall %.3f s  cpu %.3f s  peak %d KiB\n", l, $1, $2, $3}'
}
d=$(measure du du -s "$tree")
f=$(measure full "$bench" "$tree")
k=$(measure folded "$bench" "$tree" 2)
printf '%s\n%s\n%s\n' "$d" "$f" "$k"
"$bench" "$tree" 2>&1 | sed 's/^/full:   /'
"$bench" "$tree" 2 2>&1 | sed 's/^/folded: /'
awk -v d="$d" -v f="$f" -v k="$k" 'BEGIN {
  split(d, D, " "); split(f, F, " "); split(k, K, " ");
  printf "folded/du: wall %.2f  cpu %.2f   full/du: wall %.2f  cpu %.2f\n",
    K[3] / D[3], K[6] / D[6], F[3] / D[3], F[6] / D[6] }'
