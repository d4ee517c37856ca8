#!/usr/bin/env bash
# Scrapes /metrics of the running release binary and compares, side by side
# in one run, the scrape's wall time with `du -s /` over the same tree
# (without /proc and /dev), then reports the service's peak resident size and
# its idle resident size before the first and after the last scrape.
#   bench/scrape/run.sh [runs]
# ALLOCATOR=jemalloc runs the service with jemalloc preloaded, for comparing
# allocators.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh --bench
runs=${1:-5}
build=${BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSPACETALLY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target spacetally >/dev/null

work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'port: %s\nlog:\n  level: info\n  log_path: %s/exporter.log\n' "$port" "$work" >"$work/c.yaml"

preload=()
if [[ "${ALLOCATOR:-}" == "jemalloc" ]]; then
  preload=(env LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2)
fi
"${preload[@]}" "$build/src/spacetally" --config "$work/c.yaml" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done

rss() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
idle_before=$(rss VmRSS)

du -s --exclude=/proc --exclude=/dev / >/dev/null 2>&1 || true  # warm the caches
hyperfine -N -i --warmup 1 --runs "$runs" --export-json "$work/h.json" \
  "curl -fs -o /dev/null http://127.0.0.1:$port/metrics" \
  "du -s --exclude=/proc --exclude=/dev /"
sleep 2  # let the last scrape's memory be released
idle_after=$(rss VmRSS)
peak=$(rss VmHWM)
entries=$(curl -fs "http://127.0.0.1:$port/metrics" | awk '!/^#/ {n++} END {print n + 0}')

python3 - "$work/h.json" "$idle_before" "$idle_after" "$peak" "$entries" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
before, after, peak, samples = (int(x) for x in sys.argv[2:6])
print(f"scrape median {r[0]['median']:.2f} s, du -s median {r[1]['median']:.2f} s, "
      f"ratio {r[0]['median'] / r[1]['median']:.2f}")
print(f"resident: idle before {before / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, "
      f"idle after {after / 1024:.1f} MiB ({(after - before) / 1024:+.1f} MiB); {samples} samples")
PY
