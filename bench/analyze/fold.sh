#!/usr/bin/env bash
# The folded analysis the collector runs (keep depth 2) against the full tree
# and GNU du -s on the same warm tree, side by side in one run: wall, CPU
# (user + sys) and peak resident memory, each the median of its runs. The
# three alternate within each round (du, full, folded, folded, full, du), so
# that a change in the host's speed during the run weighs on all of them.
#   bench/analyze/fold.sh <tree-dir> [rounds]
# Build first: cmake -B build/bench -DCMAKE_BUILD_TYPE=Release -DSPACETALLY_BUILD_BENCH=ON
set -euo pipefail
tree=${1:?usage: $0 <tree-dir> [rounds]}
rounds=${2:-5}
bench=${BUILD_DIR:-build/bench}/bench/analyze/analyze_bench
du -s "$tree" >/dev/null  # warm the caches
run() {  # run <label> <command...>: one line of label, wall, cpu, peak
  local label=$1
  shift
  /usr/bin/time -f "$label %e %U %S %M" "$@" 2>&1 >/dev/null | tail -1
}
for _ in $(seq "$rounds"); do
  run du du -s "$tree"
  run full "$bench" "$tree"
  run folded "$bench" "$tree" 2
  run folded "$bench" "$tree" 2
  run full "$bench" "$tree"
  run du du -s "$tree"
done | awk '
  { n[$1]++; wall[$1, n[$1]] = $2; cpu[$1, n[$1]] = $3 + $4; peak[$1, n[$1]] = $5 }
  function median(a, l,   i, j, k, v, t) {
    k = n[l]
    for (i = 1; i <= k; i++) v[i] = a[l, i]
    for (i = 2; i <= k; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
  }
  END {
    split("du full folded", labels, " ")
    for (i = 1; i <= 3; i++) {
      l = labels[i]; W[l] = median(wall, l); C[l] = median(cpu, l)
      printf "%-8s wall %.3f s  cpu %.3f s  peak %d KiB  (%d runs)\n", l, W[l], C[l], median(peak, l), n[l]
    }
    printf "folded/du: wall %.3f  cpu %.3f   full/du: wall %.3f  cpu %.3f\n",
      W["folded"] / W["du"], C["folded"] / C["du"], W["full"] / W["du"], C["full"] / C["du"]
  }'
"$bench" "$tree" 2>&1 | sed 's/^/full:   /'
"$bench" "$tree" 2 2>&1 | sed 's/^/folded: /'
