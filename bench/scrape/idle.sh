#!/usr/bin/env bash
# Idle resident size of the release binary across ten scrapes of "/": after
# the first, after two pairs of concurrent scrapes, after one that meets a
# folder of 200,000 subdirectories, and after the tenth. Prints which
# mappings hold the idle pages after the first and after the last scrape, and
# fails when the last idle figure is more than 2 MiB above the first.
#   [EXCLUDE="/abs/dir ..."] bench/scrape/idle.sh [wide-dir-parent]
# The wide folder goes in a fresh folder under the given parent (default
# /var/tmp: it must be on a disk the scrape walks, not under /dev) and is
# removed afterwards. EXCLUDE names folders the scrapes leave out (scan.exclude),
# such as a generated benchmark tree that would otherwise dominate every scrape.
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
if [ -n "${EXCLUDE:-}" ]; then
  printf 'scan:\n  exclude:\n' >>"$work/c.yaml"
  for x in $EXCLUDE; do printf '    - %s\n' "$x" >>"$work/c.yaml"; done
fi
"$build/src/spacetally" --config "$work/c.yaml" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done

rss() { awk '$1 == "VmRSS:" {print $2}' "/proc/$pid/status"; }
# The anonymous part alone: heap, stacks, arenas. The rest is mapped files
# (the binary and its libraries), which the kernel may drop and fault back in
# at will on a busy host, so it moves the total either way.
anon() { awk '$1 == "RssAnon:" {print $2}' "/proc/$pid/status"; }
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
# size, permissions and name. `where <snapshot>` saves the figures; given a
# second, earlier snapshot it lists the mappings that grew since then instead.
where() {
  python3 - "$pid" "${TOP:-12}" "$@" <<'PY'
import json, re, sys
pid, top, save = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rows, cur = {}, None
for line in open(f"/proc/{pid}/smaps"):
    m = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)", line)
    if m:
        cur = m[1]
        rows[cur] = [0, (int(m[2], 16) - int(m[1], 16)) // 1024, m[3], m[4] or "[anonymous]"]
    elif line.startswith("Rss:"):
        rows[cur][0] = int(line.split()[1])
json.dump(rows, open(save, "w"))
if len(sys.argv) > 4:
    before = json.load(open(sys.argv[4]))
    grew = [(r[0] - before.get(a, [0])[0], a, *r) for a, r in rows.items()]
    gone = sum(r[0] for a, r in before.items() if a not in rows)
    for d, a, rss, size, perms, name in sorted(grew, reverse=True)[:top]:
        if d > 0:
            print(f"    +{d:6d} KiB to {rss:7d} KiB resident of {size:8d} KiB at {a} {perms} {name}")
    print(f"    (mappings gone since: {gone} KiB resident)")
else:
    for rss, size, perms, name in sorted(rows.values(), reverse=True)[:top]:
        print(f"    {rss:7d} KiB resident of {size:8d} KiB {perms} {name}")
PY
}

echo "idle at start:           $(rss) KiB"
scrape && settle
first=$(rss)
first_anon=$(anon)
echo "idle after scrape 1:     $first KiB ($first_anon KiB anonymous)"
where "$work/first.json"
pair
settle
echo "idle after scrapes 2-3:  $(rss) KiB ($(anon) KiB anonymous; concurrent)"
python3 -c 'import os, sys; [os.mkdir(f"{sys.argv[1]}/{i}") for i in range(200000)]' "$wide"
pair
settle
echo "idle after scrapes 4-5:  $(rss) KiB ($(anon) KiB anonymous; concurrent, 200,000 subdirectories)"
find "$wide" -mindepth 1 -delete
for n in 6 7 8; do scrape; done
settle
echo "idle after scrapes 6-8:  $(rss) KiB ($(anon) KiB anonymous)"
pair
settle
last=$(rss)
last_anon=$(anon)
echo "idle after scrapes 9-10: $last KiB ($last_anon KiB anonymous; concurrent)"
echo "  grown since scrape 1:"
where "$work/last.json" "$work/first.json"
echo "growth after the first:  $((last - first)) KiB, anonymous $((last_anon - first_anon)) KiB (target at most 2048)"
(( last - first <= 2048 ))
