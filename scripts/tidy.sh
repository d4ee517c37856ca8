#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over every source file in
# src/ (and, through HeaderFilterRegex, over the headers they include).
#
#   scripts/tidy.sh BUILD_DIR [JOBS]
#
# BUILD_DIR is a configured and built CMake build directory: clang-tidy reads
# its compile_commands.json, and the sources include headers that the build
# generates (the protobuf messages). Prints every finding and exits 1 when
# there is one, 2 when it cannot run.
set -euo pipefail

if (($# < 1 || $# > 2)); then
  echo "usage: scripts/tidy.sh BUILD_DIR [JOBS]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
jobs=${2:-$(nproc)}

if [[ ! -f $build/compile_commands.json ]]; then
  echo "tidy: $build/compile_commands.json is missing; configure the build first" >&2
  exit 2
fi
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [[ -z $tidy ]]; then
  echo "tidy: clang-tidy is not installed" >&2
  exit 2
fi

cd "$root"
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.cc')

# scripts/tidy/ stands in for headers that clang 14 cannot read from
# libstdc++ 12 (see scripts/tidy/source_location).
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$jobs" "$tidy" -p "$build" --quiet --warnings-as-errors='*' \
    --extra-arg=-isystem"$root/scripts/tidy" 2> >(grep -Ev '^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$' >&2) ||
  status=$?

if ((status != 0)); then
  echo "tidy: findings above" >&2
  exit 1
fi
echo "tidy: ${#files[@]} files clean"
