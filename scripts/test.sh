#!/usr/bin/env bash
# Installs what is missing, checks formatting and clang-tidy's findings, then
# builds and runs the test suite through CTest, each test in the build where
# it finds the most: a normal build of the binary with the tests that drive it
# as a whole or through outside peers (process, e2e, attack, dist, rules); an
# AddressSanitizer + UndefinedBehaviorSanitizer build of the unit tests, the
# tsan-labelled tests and the attack suite (which then drives a sanitized
# binary); and a ThreadSanitizer build of the tests labelled tsan. Each build
# is a preset of CMakePresets.json with warnings as errors; each preset names
# the test labels it builds and runs, and builds nothing else. (The `test`
# preset, every test in a normal build, is the developer's everyday build.)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test

jobs=$(nproc)

scripts/format.sh --check

# ccache, where the machine has it, makes a rebuild of an unchanged tree nearly
# free. No base_dir: it would turn the absolute source paths that log lines
# report as their caller into relative ones.
extra=()
if command -v ccache >/dev/null; then
  # The test files include GoogleTest through a precompiled header; without
  # these ccache declines to cache them.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

configure_and_build() {  # <preset>
  cmake --preset "$1" "${extra[@]}" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

configure_and_build system
# clang-tidy costs more than compiling src/ does. It runs from here to the
# end at the lowest priority, on what the builds and tests leave idle: much
# of the tests' time is spent waiting on processes, peers and scans, and the
# builds' serial link steps leave a processor free.
# In a process group of its own, so that a failing step stops all of it; not
# under setsid, which would put it in a scheduling autogroup of its own with
# an equal share beside the builds whatever its priority.
tidy_log=$(mktemp)
set -m
nice -n 19 scripts/tidy.sh build/system </dev/null >"$tidy_log" 2>&1 &
tidy_pid=$!
set +m
trap 'kill -- "-$tidy_pid" 2>/dev/null || true; rm -f "$tidy_log"' EXIT
ctest --preset system -j "$jobs"

for preset in asan tsan; do
  configure_and_build "$preset"
  ctest --preset "$preset" -j "$jobs"
done

if ! wait "$tidy_pid"; then
  cat "$tidy_log" >&2
  echo "clang-tidy found problems" >&2
  exit 1
fi
