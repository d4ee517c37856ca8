#!/usr/bin/env bash
# Runs clang-tidy with the project's .clang-tidy over the sources in src/ and
# fails when it reports anything. It reads the compile commands of a
# configured and built tree (the generated protocol-buffer headers must be
# there): scripts/tidy.sh [build dir, default build/test] [files...]
set -euo pipefail
cd "$(dirname "$0")/.."
# clang 16: Debian 12's default clang 14 lacks std::source_location, which
# every module that logs includes.
tidy=clang-tidy-16
build=${1:-build/test}
shift || true
if (($#)); then
  files=("$@")
else
  # Largest first, so that the longest runs do not start last.
  mapfile -t files < <(find src -name '*.cpp' -printf '%s %p\n' | sort -k1,1nr -k2 | cut -d' ' -f2)
fi
# gcc's -Wconversion leaves out sign conversions, clang's does not: judge
# them as the compiler does. One clang-tidy per processor; "N warnings generated" counts what the
# configuration filters out, so only the findings themselves are shown.
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 1 "$tidy" -p "$build" --quiet --extra-arg=-Wno-sign-conversion --warnings-as-errors='*' 2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2)
