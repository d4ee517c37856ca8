#!/usr/bin/env bash
# The container image as a runtime would start it, without one: built by
# dist/container/build-image.sh from this build folder, its configuration
# read back (user, entrypoint, port, labels, health check), its root
# filesystem mounted with buildah and checked to hold exactly the binary, the
# libraries it links and the few files the script adds, and then the binary
# run from that root filesystem with chroot, as the image's user, with this
# machine's tree bound read-only at /host and a configuration mounted over
# the image's own, as a Kubernetes ConfigMap would be. Its answer must name
# the host's paths as they are on the host, and read a directory only root
# may enter, which only the file capability allows. The health check is run
# as the image says, against the running exporter.
# Usage: image_test.sh <build dir>
# Exit status 77 (skipped) without root, buildah, unshare or a static busybox.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

skip() {
  echo "SKIP: $*"
  exit 77
}
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

[[ $(id -u) -eq 0 ]] || skip "building an image and chroot need root"
command -v buildah >/dev/null || skip "buildah is missing (Debian: buildah)"
command -v busybox >/dev/null || skip "a static busybox is missing (Debian: busybox-static)"
command -v curl >/dev/null || skip "curl is missing"

# Mounts stay in a namespace of this test's own.
if [[ -z ${IMAGE_TEST_PRIVATE_MOUNTS:-} ]]; then
  unshare -m --propagation private true 2>/dev/null || skip "no private mount namespace here"
  IMAGE_TEST_PRIVATE_MOUNTS=1 exec unshare -m --propagation private "$0" "$@"
fi

work=$(mktemp -d)
image=localhost/spacetally-image-test:$$
ctr=
rootfs=
pid=
cleanup() {
  [[ -z $pid ]] || kill "$pid" 2>/dev/null || true
  [[ -z $pid ]] || wait "$pid" 2>/dev/null || true
  if [[ -n $rootfs ]]; then
    for m in etc/kelvo-exporter host dev proc; do umount -R "$rootfs/$m" 2>/dev/null || true; done
  fi
  [[ -z $ctr ]] || buildah rm "$ctr" >/dev/null 2>&1 || true
  buildah rmi "$image" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

SPACETALLY_IMAGE_SOURCE=https://example.org/spacetally.git \
  "$source_dir/dist/container/build-image.sh" "$build" "$image" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; echo "FAIL: the image did not build" >&2; exit 1; }

# The configuration, as a runtime reads it.
buildah inspect --type image "$image" >"$work/image.json"
value() { sed -n "s/^const char $1\\[\\] = \"\\(.*\\)\";\$/\\1/p" "$build/generated/build_info_values.cpp"; }
python3 - "$work/image.json" "$(value kBuildVersion)" "$(value kBuildRevision)" <<'EOF' || fail "image configuration"
import json, sys
config = json.load(open(sys.argv[1]))["Docker"]["config"]
want = {
    "User": "65532:65532",
    "Entrypoint": ["/usr/bin/spacetally"],
    "Cmd": ["--config", "/etc/kelvo-exporter/spacetally.yaml"],
    "ExposedPorts": {"8080/tcp": {}},
}
bad = [f"{k}: {config.get(k)!r}, want {v!r}" for k, v in want.items() if config.get(k) != v]
labels = config.get("Labels") or {}
for key, v in (("version", sys.argv[2]), ("revision", sys.argv[3]),
               ("source", "https://example.org/spacetally.git")):
    if labels.get("org.opencontainers.image." + key) != v:
        bad.append(f"label {key}: {labels.get('org.opencontainers.image.' + key)!r}, want {v!r}")
test = (config.get("Healthcheck") or {}).get("Test")
if test != ["CMD", "/usr/libexec/spacetally/wget", "-q", "-O", "/dev/null",
            "http://127.0.0.1:8080/healthz"]:
    bad.append(f"health check: {test!r}")
for line in bad:
    print("FAIL:", line, file=sys.stderr)
sys.exit(1 if bad else 0)
EOF
buildah inspect --type image --format '{{.Docker.Config.Healthcheck.Test}}' "$image" >"$work/health.txt"

# The committed root filesystem: what a runtime unpacks.
ctr=$(buildah from "$image")
rootfs=$(buildah mount "$ctr")
(cd "$rootfs" && find . -type f -o -type l | sed 's/^\.//' | sort) >"$work/files.txt"
{
  printf '%s\n' /usr/bin/spacetally /usr/libexec/spacetally/wget /etc/passwd /etc/group \
    /etc/kelvo-exporter/spacetally.yaml
  ldd "$build/src/spacetally" | awk '/=> \// { print $3 } /^\t\// { print $1 }'
} | sort >"$work/want-files.txt"
diff -u "$work/want-files.txt" "$work/files.txt" >&2 || fail "the image holds other files than the binary needs"
[[ -d $rootfs/host ]] || fail "no /host mount point in the image"
caps=$(getcap "$rootfs/usr/bin/spacetally" | sed 's/^[^ ]* //')
[[ $caps == cap_dac_read_search=ep ]] || fail "file capability of the binary: '$caps'"

# A fixture only root may read, in the host's tree.
fixture=$(mktemp -d /tmp/spacetally-image-XXXXXX)
trap 'cleanup; rm -rf "$fixture"' EXIT
mkdir -p "$fixture/secret/inner"
head -c 50000 /dev/zero >"$fixture/secret/inner/data"
chmod 0700 "$fixture/secret"
want_usage=$((4096 + 4096 + $(stat -c %b "$fixture/secret/inner/data") * 512))

# What the runtime adds: /proc, /dev, the host's tree and the mounted
# configuration. The container's own writable layer takes the mount points.
mkdir -p "$rootfs/proc" "$rootfs/dev" "$work/config"
mount -t proc proc "$rootfs/proc"
mount --rbind /dev "$rootfs/dev"
mount --rbind / "$rootfs/host"
mount -o remount,bind,ro "$rootfs/host"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
  echo "address: 127.0.0.1"
  echo "port: $port"
  echo "log:"
  echo "  log_path: /dev/stderr"
  echo "scan:"
  echo "  root: /host"
  echo "  deeper: [{path: $fixture, depth: 5}]"
  echo "  exclude:"
  # Only /tmp, where the fixture is, is walked: the rest would only make the
  # test slower.
  for d in /*/; do
    d=${d%/}
    [[ $d == /tmp || $d == /proc || $d == /dev || -L $d ]] || echo "    - $d"
  done
} >"$work/config/spacetally.yaml"
mount --bind "$work/config" "$rootfs/etc/kelvo-exporter"

chroot --userspec=65532:65532 "$rootfs" /usr/bin/spacetally --config /etc/kelvo-exporter/spacetally.yaml \
  >"$work/out.log" 2>"$work/err.log" &
pid=$!
for _ in $(seq 200); do
  curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
body=$(curl -fsS --max-time 120 "http://127.0.0.1:$port/metrics") || fail "no answer: $(cat "$work/err.log")"
line="disk_usage_node_disk_usage_level_3_bytes{path=\"$fixture/secret\"} $want_usage"
grep -qxF "$line" <<<"$body" || fail "the fixture, read with the capability: want '$line' in
$(grep -F "$fixture" <<<"$body")"
grep -q 'path="/host' <<<"$body" && fail "a label names the container's /host"
grep -qF 'disk_usage_node_disk_usage_level_1_bytes{path="/tmp"}' <<<"$body" || fail "no /tmp in the answer"
grep -qE 'path="/(proc|dev)[/"]' <<<"$body" && fail "/proc or /dev was scanned"
grep -q "Listening and serving" "$work/out.log" || fail "did not start as expected: $(cat "$work/err.log")"

# The health check, as the image states it, aimed at this test's port.
read -r -a health < <(tr -d "[]" <"$work/health.txt") || true
probe=("${health[@]:1}")
probe[${#probe[@]}-1]=${probe[${#probe[@]}-1]/:8080\//:$port\/}
chroot --userspec=65532:65532 "$rootfs" "${probe[@]}" || fail "the health check failed: ${probe[*]}"

# Without the capability in the bounding set, the kernel refuses to start a
# binary whose file asks for it, as the README says.
if out=$(setpriv --bounding-set -dac_read_search chroot --userspec=65532:65532 "$rootfs" \
  /usr/bin/spacetally --help 2>&1); then
  fail "started without CAP_DAC_READ_SEARCH in the bounding set"
fi
[[ $out == *"Operation not permitted"* ]] || fail "without the capability: $out"

kill "$pid"
wait "$pid" || true
pid=
exit $failed
