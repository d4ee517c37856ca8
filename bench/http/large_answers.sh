#!/usr/bin/env bash
# What a large answer costs while clients hold it: FILES files (default
# 50,000) with long names under a `deeper` rule make an answer of about
# 18 MB, served with share_inflight and a background scan every 30 minutes.
# Needs root (the tree is mounted over /mnt in a private mount namespace,
# and every other directory below / is excluded). Prints, per binary:
#   - the answer's size;
#   - with 8 clients that ask for it with a 4 KB receive buffer and never
#     read, how long a legitimate scrape then takes (the scan is already
#     done, so that is all waiting);
#   - with 8 clients reading it at once, the peak resident size above the
#     idle service;
#   - with share_inflight alone, and without it, the resident size before
#     the first of three scrapes 2 s apart, 2 s after each, and 20 s after
#     the last.
#   bench/http/large_answers.sh [binary-b]
# With a second binary (a build of another commit), both run one after the
# other on the same tree, so the figures can be quoted side by side. The
# first is the release build of this tree, or $SPACETALLY when set (a build
# made with the same flags as the second).
set -euo pipefail
cd "$(dirname "$0")/../.."
other=${1:-}
if [ -n "${SPACETALLY:-}" ]; then
  binaries=("$SPACETALLY")
else
  build=${BUILD_DIR:-build/bench}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSPACETALLY_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j 2 --target spacetally >/dev/null
  binaries=("$build/src/spacetally")
fi
[ -n "$other" ] && binaries+=("$other")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=${FILES:-50000}
python3 - "$work/tree" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
pad = "n" * 240
for i in range(n):
    d = os.path.join(root, f"d{i // 1000}")
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, f"{pad}{i}"), "w").close()
PY

python3 - "$work" "${binaries[@]}" <<'PY'
import os, socket, subprocess, sys, threading, time
sys.path.insert(0, "bench/http")
from procs import free_port, status  # noqa: E402

work, binaries = sys.argv[1], sys.argv[2:]
tree = os.path.join(work, "tree")

def scrape(port, timeout=600):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        reply = bytearray()
        while chunk := s.recv(1 << 16):
            reply += chunk
    if not reply.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"/metrics answered {bytes(reply[:60])!r}")
    return len(reply)

def start(binary, scan):
    port = free_port()
    exclude = "".join(f"    - /{e}\n" for e in sorted(os.listdir("/"))
                      if e not in ("mnt", "proc", "dev") and os.path.isdir("/" + e)
                      and not os.path.islink("/" + e))
    config = os.path.join(work, "c.yaml")
    with open(config, "w") as f:
        f.write(f"port: {port}\nlog:\n  log_path: {work}/exporter.log\n"
                f"scan:\n{scan}  max_series: 200000\n  deeper:\n    - path: /mnt\n      depth: 3\n"
                f"  exclude:\n{exclude}")
    command = f"mount --bind '{tree}' /mnt && exec '{binary}' --config '{config}'"
    service = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", command],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(600):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return service, port
        except OSError:
            time.sleep(0.1)
    raise SystemExit("the service did not start")

def stop(service):
    service.terminate()
    service.wait()

def non_readers(binary):
    service, port = start(binary, "  share_inflight: true\n  refresh_every: 30m\n")
    size = scrape(port)  # waits for the first background scan
    began = time.monotonic()
    scrape(port)
    alone = time.monotonic() - began
    stuck = []
    for _ in range(8):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        stuck.append(s)
    time.sleep(2)  # let them take whatever they take
    began = time.monotonic()
    scrape(port)
    blocked = time.monotonic() - began
    for s in stuck:
        s.close()
    stop(service)
    return size, alone, blocked

def readers(binary):
    service, port = start(binary, "  share_inflight: true\n  refresh_every: 30m\n")
    scrape(port)
    time.sleep(2)
    idle = status(service.pid, "VmRSS")
    with open(f"/proc/{service.pid}/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from here
    threads = [threading.Thread(target=scrape, args=(port,)) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = status(service.pid, "VmHWM") - idle
    stop(service)
    return peak

def given_back(binary, scan):
    service, port = start(binary, scan)
    time.sleep(2)
    sizes = [status(service.pid, "VmRSS")]
    for _ in range(3):
        scrape(port)
        time.sleep(2)
        sizes.append(status(service.pid, "VmRSS"))
    time.sleep(18)
    sizes.append(status(service.pid, "VmRSS"))
    stop(service)
    return ", ".join(f"{s / 1024:.1f}" for s in sizes)

for binary in binaries:
    size, alone, blocked = non_readers(binary)
    peak = readers(binary)
    shared = given_back(binary, "  share_inflight: true\n")
    # Without it, every scrape runs a scan of its own.
    plain = given_back(binary, "  share_inflight: false\n")
    print(f"{binary}:\n  answer {size / 1e6:.1f} MB; a scrape alone {alone:.2f} s,"
          f" behind 8 non-readers {blocked:.2f} s\n"
          f"  8 readers at once: peak {peak / 1024:.1f} MiB above idle"
          f" ({peak * 1024 / size:.2f} x the answer)\n"
          f"  resident MiB before, after each of 3 scrapes and 20 s on:"
          f" share_inflight {shared}; without {plain}", flush=True)
PY
