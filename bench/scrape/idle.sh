#!/usr/bin/env bash
# Idle resident size of the release binary across ten scrapes of "/": after
# the first, after two pairs of concurrent scrapes, after one that meets a
# folder of 200,000 subdirectories, and after the tenth. Prints which
# mappings hold the idle pages after the first and after the last scrape, and
# fails when the last idle figure is more than 2 MiB above the first.
#   bench/scrape/idle.sh [wide-dir-parent]
# The wide folder goes in a fresh folder under the given parent (default
# /var/tmp: it must be on a disk the scrape walks, not under /dev) and is
# removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSPACETALLY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target spacetally >/dev/null

work=$(mktemp -d)
wide=$(mktemp -d "${1:-/var/tmp}/wide.XXXXXX")
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work" "$wide"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'port: %s\nlog:\n  level: info\n  log_path: %s/exporter.log\n' "$port" "$work" >"$work/c.yaml"
"$build/src/spacetally" --config "$work/c.yaml" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done

rss() { awk '$1 == "VmRSS:" {print $2}' "/proc/$pid/status"; }
scrape() { curl -fs -o /dev/null "http://127.0.0.1:$port/metrics"; }
# Two scrapes at the same moment (a bare `wait` would wait for the service).
pair() {
  scrape &
  local a=$!
  scrape
  wait $a
}
settle() { sleep 2; }  # the workers trim once the last analysis has ended
# The mappings holding most of the idle process's resident pages: heap
# arenas, thread stacks, tree arenas and the binary tell themselves apart by
# size, permissions and name.
where() {
  python3 - "$pid" "${TOP:-12}" <<'PY'
import re, sys
rows, cur = [], None
for line in open(f"/proc/{sys.argv[1]}/smaps"):
    m = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)", line)
    if m:
        cur = [(int(m[2], 16) - int(m[1], 16)) // 1024, m[3], m[4] or "[anonymous]"]
    elif line.startswith("Rss:") and int(line.split()[1]) > 0:
        rows.append((int(line.split()[1]), *cur))
for rss, size, perms, name in sorted(rows, reverse=True)[: int(sys.argv[2])]:
    print(f"    {rss:7d} KiB resident of {size:8d} KiB {perms} {name}")
PY
}

echo "idle at start:           $(rss) KiB"
scrape && settle
first=$(rss)
echo "idle after scrape 1:     $first KiB"
where
pair
settle
echo "idle after scrapes 2-3:  $(rss) KiB (concurrent)"
python3 -c 'import os, sys; [os.mkdir(f"{sys.argv[1]}/{i}") for i in range(200000)]' "$wide"
pair
settle
echo "idle after scrapes 4-5:  $(rss) KiB (concurrent, 200,000 subdirectories)"
find "$wide" -mindepth 1 -delete
for n in 6 7 8; do scrape; done
settle
echo "idle after scrapes 6-8:  $(rss) KiB"
pair
settle
last=$(rss)
echo "idle after scrapes 9-10: $last KiB (concurrent)"
where
echo "growth after the first:  $((last - first)) KiB (target at most 2048)"
(( last - first <= 2048 ))
