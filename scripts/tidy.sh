#!/usr/bin/env bash
# Runs clang-tidy with the project's .clang-tidy over the sources in src/ and
# fails when it reports anything. It reads the compile commands of a
# configured and built tree (the generated protocol-buffer headers must be
# there): scripts/tidy.sh [build dir, default build/test] [files...]
#
# A file that passed before, with the same contents, headers, compile
# command, configuration and clang-tidy, is not checked again (see
# scripts/tidy_keys.py); the record of passes is kept in
# SPACETALLY_TIDY_CACHE (default ~/.cache/spacetally-tidy; empty to check
# everything).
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
# them as the compiler does. -Wthread-safety checks the GUARDED_BY, REQUIRES
# and EXCLUDES annotations (src/base/thread_annotations.h), which gcc ignores.
extra=(--extra-arg=-Wno-sign-conversion --extra-arg=-Wthread-safety)
cache=${SPACETALLY_TIDY_CACHE-${XDG_CACHE_HOME:-$HOME/.cache}/spacetally-tidy}

declare -A keys=()
if [[ -n $cache ]]; then
  mkdir -p "$cache"
  while read -r key file; do
    keys[$file]=$key
  done < <(scripts/tidy_keys.py "$build" "$("$tidy" --version)" "${extra[*]}" "${files[@]}")
fi
todo=()
for f in "${files[@]}"; do
  key=${keys[$f]:-}
  if [[ -n $key && -e $cache/$key ]]; then continue; fi
  todo+=("$key" "$f")
done
((${#todo[@]})) || exit 0

# One clang-tidy per processor; "N warnings generated" counts what the
# configuration filters out, so only the findings themselves are shown.
# The extra arguments hold no blanks, so they travel as one word list.
export tidy build cache tidy_extra="${extra[*]}"
printf '%s\n' "${todo[@]}" |
  xargs -d '\n' -P "$(nproc)" -n 2 bash -c '
    # shellcheck disable=SC2086
    "$tidy" -p "$build" --quiet $tidy_extra --warnings-as-errors="*" "$1" || exit 1
    if [[ -n $0 && -n $cache ]]; then touch "$cache/$0"; fi
  ' 2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2)
