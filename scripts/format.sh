#!/usr/bin/env bash
# Formats every C++ source the repository tracks with the project's
# .clang-format. With --check it changes nothing and fails, naming each
# file, when one is not formatted (what CI runs).
set -euo pipefail
cd "$(dirname "$0")/.."

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.cc' '*.h')
else  # an unpacked source archive
  mapfile -t files < <(find src tests bench fuzz -name '*.cpp' -o -name '*.cc' -o -name '*.h' | sort)
fi
if [[ ${1:-} == --check ]]; then
  clang-format --dry-run -Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
