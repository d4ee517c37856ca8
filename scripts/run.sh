#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs the exporter in
# the foreground. Arguments are passed to the exporter.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSPACETALLY_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target spacetally
exec build/release/src/spacetally "$@"
