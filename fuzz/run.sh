#!/usr/bin/env bash
# Builds the configuration fuzzer with clang's libFuzzer and AddressSanitizer
# and runs it. Usage: fuzz/run.sh [seconds, default 300] [libFuzzer options...]
# Crashing inputs land in build-fuzz/; add each as a test case.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build-fuzz
mkdir -p "$out/corpus"
seconds=${1:-300}
shift || true

srcs=(
  fuzz/config_fuzz.cpp
  src/exporter/config_file.cpp src/base/path.cpp
  src/base/duration.cpp src/base/error.cpp src/base/strings.cpp
)
cd "$root"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc "${srcs[@]}" -lyaml-cpp -lfmt -o "$out/config_fuzz"

cd "$out"
./config_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  corpus "$root/fuzz/corpus" "$@"
