#!/usr/bin/env bash
# How fast /healthz answers while many clients hold unfinished headers, and
# how much memory the service takes for them: CLIENTS connections (default
# 1,500) each send a request line and about 1,000,000 bytes of header that
# never ends, then /healthz is asked twice. Prints, per round, how long the
# first and second /healthz took and the peak resident size above idle, then
# the medians per binary.
#   bench/http/header_flood.sh [rounds] [binary-b]
# With a second binary (say, a build of another commit), the two run in
# alternate rounds, so both see the same machine and the ratio can be
# quoted. The first binary is the release build of this tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-5}
other=${2:-}
build=${BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSPACETALLY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target spacetally >/dev/null
binaries=("$build/src/spacetally")
[ -n "$other" ] && binaries+=("$other")

# Every client holds a descriptor here and one in the service.
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$rounds" "${CLIENTS:-1500}" "${binaries[@]}" <<'PY'
import os, socket, statistics, subprocess, sys, time
sys.path.insert(0, "bench/http")
from procs import free_port, status  # noqa: E402

work, rounds, clients, binaries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]

def healthz(port, timeout=120):
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
    if not reply.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"/healthz answered {reply[:40]!r}")
    return (time.monotonic() - start) * 1000

def round_of(binary):
    port = free_port()
    config = os.path.join(work, "c.yaml")
    with open(config, "w") as f:
        f.write(f"port: {port}\nlog:\n  log_path: {work}/exporter.log\n")
    service = subprocess.Popen([binary, "--config", config],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                healthz(port, 1)
                break
            except OSError:
                time.sleep(0.1)
        idle = status(service.pid, "VmRSS")
        head = b"GET /healthz HTTP/1.1\r\nHost: x\r\n"
        field = b"X-Pad: " + b"p" * 49990 + b"\r\n"  # 20 make 1,000,000 bytes
        held = []
        for _ in range(clients):
            s = socket.create_connection(("127.0.0.1", port))
            s.settimeout(0.5)  # a client the service stopped reading gives up sending
            try:
                s.sendall(head)
                for _ in range(20):
                    s.sendall(field)
            except OSError:
                pass
            held.append(s)
        first = healthz(port)
        second = healthz(port)
        peak = status(service.pid, "VmHWM")
        for s in held:
            s.close()
        return first, second, (peak - idle) / 1024
    finally:
        service.terminate()
        service.wait()

results = {b: [] for b in binaries}
for r in range(rounds):
    for b in binaries:
        first, second, above = round_of(b)
        results[b].append((first, second, above))
        print(f"round {r + 1} {b}: /healthz {first:.0f} ms, then {second:.0f} ms, "
              f"peak {above:.0f} MiB above idle", flush=True)
print()
for b, rows in results.items():
    med = [statistics.median(col) for col in zip(*rows)]
    print(f"median {b}: /healthz {med[0]:.0f} ms, then {med[1]:.0f} ms, "
          f"peak {med[2]:.0f} MiB above idle")
PY
