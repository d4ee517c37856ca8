#!/usr/bin/env bash
# Builds the configuration fuzzer (the config_fuzz target) with clang 16's
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and runs it
# (Debian 12's default clang 14 lacks std::source_location).
# Usage: fuzz/run.sh [seconds, default 300] [libFuzzer options...]
# Crashing inputs land in build-fuzz/; add each as a test case.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build-fuzz
seconds=${1:-300}
shift || true
"$root/scripts/deps.sh" --fuzz

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$out" -G Ninja "${launcher[@]}" -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPACETALLY_SANITIZE=address -DSPACETALLY_BUILD_FUZZ=ON \
  -DSPACETALLY_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" --target config_fuzz

mkdir -p "$out/corpus"
cd "$out"
fuzz/config_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  corpus "$root/fuzz/corpus" "$@"
