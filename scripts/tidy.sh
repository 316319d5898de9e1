#!/usr/bin/env bash
# Runs clang-tidy 14 with .clang-tidy over the shipped code: the sources of
# common/, touchd/, sequence/, plist/ and patchsel/ but their tests, and the
# headers they include from those folders. Prints every finding and fails on any.
# Uses the dev build's compilation database (build/compile_commands.json),
# configuring the dev preset first when it is missing.
# Give file names to check only those.
set -euo pipefail
cd "$(dirname "$0")/.."

tidy=clang-tidy-14
command -v "$tidy" >/dev/null ||
  { echo "tidy.sh: $tidy is missing (run scripts/setup.sh checks)" >&2; exit 2; }

[ -f build/compile_commands.json ] || cmake --preset dev >/dev/null

files=("$@")
if ((!${#files[@]})); then
  mapfile -t files < <(git ls-files -- 'common/*.cpp' 'touchd/*.cpp' 'sequence/*.cpp' 'plist/*.cpp' \
                         'patchsel/*.cpp' | grep -v '_test\.cpp$')
fi

# Two at a time: a run takes a few minutes on two cores. clang-tidy counts
# on standard error the warnings it hid in system headers: that count is
# left out, anything else it says there is shown.
start=$SECONDS
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
status=0
report=$(printf '%s\0' "${files[@]}" |
         xargs -0 -P 2 -n 1 "$tidy" -p build --quiet 2>"$errors") || status=$?
grep -v -E '^[0-9]+ (warning|error)s? (generated|treated as errors?)\.?$' "$errors" >&2 || true
if ((status)) || [ -n "$report" ]; then
  printf '%s\n' "$report"
  findings=$(printf '%s\n' "$report" | grep -c ': \(warning\|error\): ' || true)
  echo "tidy.sh: clang-tidy finds $findings faults in ${#files[@]} files" >&2
  exit 1
fi
echo "tidy.sh: ${#files[@]} files clean ($((SECONDS - start)) s)"
