#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite through
# CTest: a normal build with every test, an AddressSanitizer +
# UndefinedBehaviorSanitizer build of the unit tests and the attack suite
# (which then drives a sanitized binary), and a ThreadSanitizer
# build of the analyzer's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test

jobs=$(nproc)

# ccache, where the machine has it, makes a rebuild of an unchanged tree nearly
# free. No base_dir: it would turn the absolute source paths that log lines
# report as their caller into relative ones.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

build() {  # build <dir> <cmake args...>
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/test --output-on-failure -j "$jobs"

build build/asan -DCMAKE_BUILD_TYPE=Debug -DSPACETALLY_SANITIZE=address "-DSPACETALLY_TEST_LABELS=unit;tsan;attack"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -L 'unit|tsan|attack'

build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPACETALLY_SANITIZE=thread -DSPACETALLY_TEST_LABELS=tsan
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan
