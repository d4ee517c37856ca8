#!/usr/bin/env bash
# Installs the Debian packages the build (and, with --test, the test suite;
# with --bench, the benchmarks; with --fuzz, the fuzzer) needs. Does nothing, and touches no package list, when all are present.
set -euo pipefail

build_pkgs=(
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev
  libyaml-cpp-dev libfmt-dev libprotobuf-dev protobuf-compiler
  zlib1g-dev libzstd-dev libssl-dev libcrypt-dev
)
test_pkgs=(
  googletest libgtest-dev libgmock-dev
  prometheus zstd gzip curl chromium systemd python3 openssl
  fuse3 python3-fusepy
  dpkg-dev file lintian man-db clang-format clang-tidy-16
  buildah busybox-static libcap2-bin mandoc
)

bench_pkgs=(libbenchmark-dev hyperfine time curl python3)
fuzz_pkgs=(clang-16 libclang-rt-16-dev)

want=("${build_pkgs[@]}")
case "${1:-}" in
  --test) want+=("${test_pkgs[@]}") ;;
  --bench) want+=("${bench_pkgs[@]}") ;;
  --fuzz) want+=("${fuzz_pkgs[@]}") ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The validator of the Kubernetes manifests (tests/dist/kubernetes), from the
# npm registry at the versions its lock file pins; the test it serves is
# skipped without it.
validator=$(dirname "$0")/../tests/dist/kubernetes
if [[ ${1:-} == --test && ! -d $validator/node_modules ]] && command -v npm >/dev/null; then
  echo "Installing the manifest validator (npm ci)" >&2
  (cd "$validator" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) ||
    echo "npm ci failed: the manifests' schema test will be skipped" >&2
fi
