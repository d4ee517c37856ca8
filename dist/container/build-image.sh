#!/usr/bin/env bash
# Builds the container image of the exporter with buildah, from "scratch":
# nothing is pulled from an image registry. The image holds the release
# binary, exactly the shared libraries it links (as the dynamic loader
# resolves them on this machine, so build on the distribution you target),
# a static wget for the health check, the configuration of
# dist/container/spacetally.yaml and a passwd entry for its user.
#
# Usage: build-image.sh <build folder> [<image name>]
# Prints the image's name (by default localhost/spacetally:<version>). The
# folder is a release build:
#   cmake --preset release && cmake --build --preset release
#   dist/container/build-image.sh build/release
# The version and revision labels are the ones the binary reports in
# spacetally_build_info; the source label is SPACETALLY_IMAGE_SOURCE, or the
# URL of the checkout's "origin" remote, and is left out when neither is set.
#
# The user is 65532 (not root). The binary carries the file capability
# cap_dac_read_search, the one privilege a scan needs to read every
# directory; the kernel grants it at exec where the runtime puts it in the
# bounding set and allows privilege escalation (no_new_privs off), which is
# what the DaemonSet in dist/kubernetes asks for. Outside the bounding set
# (Docker's and Podman's defaults) the kernel refuses to start the binary:
# run it with --cap-add DAC_READ_SEARCH. Watch mode needs
# CAP_SYS_ADMIN as well: run the container as user 0 with both capabilities
# added and every other one dropped (see the README).
set -euo pipefail

build=${1:?usage: build-image.sh <build folder> [<image name>]}
here=$(cd "$(dirname "$0")" && pwd)
binary=$build/src/spacetally
build_info=$build/generated/build_info_values.cpp
[[ -x $binary && -f $build_info ]] || { echo "build-image.sh: no built exporter in $build" >&2; exit 1; }
value() { sed -n "s/^const char $1\[\] = \"\(.*\)\";\$/\1/p" "$build_info"; }
version=$(value kBuildVersion)
revision=$(value kBuildRevision)
source_url=${SPACETALLY_IMAGE_SOURCE:-$(git -C "$here" remote get-url origin 2>/dev/null || true)}
name=${2:-localhost/spacetally:$version}
uid=65532

for tool in buildah ldd setcap strip; do
  command -v "$tool" >/dev/null || { echo "build-image.sh: $tool is missing" >&2; exit 1; }
done
wget_static=$(command -v busybox || true)
if [[ -z $wget_static ]] || ! file -L "$wget_static" | grep -q 'statically linked'; then
  echo "build-image.sh: a static busybox (Debian: busybox-static) is needed for the health check" >&2
  exit 1
fi

# The Docker format: the OCI image format has no health check.
export BUILDAH_FORMAT=docker
ctr=$(buildah from scratch)
trap 'buildah rm "$ctr" >/dev/null 2>&1 || true' EXIT
root=$(buildah mount "$ctr")

install -D -m 0755 "$binary" "$root/usr/bin/spacetally"
strip --strip-unneeded "$root/usr/bin/spacetally"
setcap cap_dac_read_search=ep "$root/usr/bin/spacetally"
# Every library at the path the loader asks for, the file behind it copied.
ldd "$binary" | awk '/=> \// { print $3 } /^\t\// { print $1 }' | while read -r lib; do
  install -D -m 0755 "$(readlink -f "$lib")" "$root$lib"
done
# busybox runs the applet its own name says: this file is wget and nothing else.
install -D -m 0755 "$wget_static" "$root/usr/libexec/spacetally/wget"
install -D -m 0644 "$here/spacetally.yaml" "$root/etc/kelvo-exporter/spacetally.yaml"
printf 'root:x:0:0:root:/:/sbin/nologin\nspacetally:x:%d:%d:spacetally:/:/sbin/nologin\n' \
  "$uid" "$uid" >"$root/etc/passwd"
printf 'root:x:0:\nspacetally:x:%d:\n' "$uid" >"$root/etc/group"
install -d -m 0755 "$root/host"
buildah umount "$ctr" >/dev/null

buildah config \
  --user "$uid:$uid" \
  --entrypoint '["/usr/bin/spacetally"]' \
  --cmd '["--config", "/etc/kelvo-exporter/spacetally.yaml"]' \
  --port 8080/tcp \
  --workingdir / \
  --healthcheck 'CMD /usr/libexec/spacetally/wget -q -O /dev/null http://127.0.0.1:8080/healthz' \
  --healthcheck-interval 30s --healthcheck-timeout 5s --healthcheck-retries 3 \
  --label org.opencontainers.image.title=spacetally \
  --label "org.opencontainers.image.description=Prometheus exporter of the disk usage of a host's directories" \
  --label "org.opencontainers.image.version=$version" \
  --label "org.opencontainers.image.revision=$revision" \
  "$ctr"
if [[ -n $source_url ]]; then
  buildah config --label "org.opencontainers.image.source=$source_url" "$ctr"
else
  echo "build-image.sh: no source URL (SPACETALLY_IMAGE_SOURCE); the source label is left out" >&2
fi
buildah commit --quiet --format docker --rm "$ctr" "$name" >/dev/null
trap - EXIT
echo "$name"
