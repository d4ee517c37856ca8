#!/usr/bin/env bash
# Times one analysis + aggregation against GNU du -s on the same warm tree,
# side by side in one run, and reports peak memory per entry.
#   bench/analyze/run.sh <tree-dir> [entries]
# The tree is generated into <tree-dir> when it does not exist yet.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh --bench
tree=${1:?usage: $0 <tree-dir> [entries]}
entries=${2:-1000000}
build=${BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSPACETALLY_BUILD_BENCH=ON \
  -DSPACETALLY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target gen_tree analyze_bench >/dev/null
bench=$build/bench/analyze/analyze_bench
[ -d "$tree" ] || "$build/bench/analyze/gen_tree" "$tree" "$entries"

du -s "$tree" >/dev/null  # warm the caches
hyperfine -N --warmup 1 --runs 5 --export-json "$build/analyze-hyperfine.json" \
  "$bench $tree" "du -s $tree"

# CPU (user + sys) and peak memory, each the median of three runs.
measure() {  # measure <label> <command...>
  local label=$1
  shift
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %U %S %M" "$@" 2>&1 >/dev/null | tail -1
  done | sort -n -k2 | sed -n 2p | awk -v l="$label" '{printf "%s wall %.3f s  cpu %.3f s  peak %d KiB\n", l, $1, $2 + $3, $4}'
}
a=$(measure analyzer "$bench" "$tree")
d=$(measure du du -s "$tree")
echo "$a"
echo "$d"
"$bench" "$tree"
python3 - "$build/analyze-hyperfine.json" "$a" "$d" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
wall = r[0]["median"] / r[1]["median"]
cpu_a = float(sys.argv[2].split("cpu ")[1].split()[0])
cpu_d = float(sys.argv[3].split("cpu ")[1].split()[0])
print(f"wall ratio (analyzer / du): {wall:.2f}  (target <= 0.5)")
print(f"cpu ratio  (analyzer / du): {cpu_a / cpu_d:.2f}  (target <= 1.1)")
PY
