#!/usr/bin/env bash
# Lays out the C++ code with clang-format 14 and .clang-format: the
# programs, tests, test support, simulated device, sample generators, fuzz
# targets and benchmarks, every C and C++ file git knows but the kernel
# module's.
#   scripts/format.sh           rewrites the files that are not laid out
#   scripts/format.sh --check   changes nothing; lists the files that
#                               clang-format would change and fails if any
# The kernel module (vm/module/) keeps the kernel's own style: --check also
# runs the kernel's checkpatch.pl over it when a headers tree under
# /usr/src holds one (Debian's headers packages do not ship it), and says
# so when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

format=clang-format-14
command -v "$format" >/dev/null ||
  { echo "format.sh: $format is missing (run scripts/setup.sh checks)" >&2; exit 2; }

mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' ':!:vm/module/*')

if ((!check)); then
  printf '%s\0' "${files[@]}" | xargs -0 -P 2 -n 16 "$format" -i --style=file
  exit 0
fi

# --dry-run names each place it would change ("file:line:col: warning");
# list each file once.
if ! report=$(printf '%s\0' "${files[@]}" |
              xargs -0 -P 2 -n 16 "$format" --dry-run --style=file 2>&1); then
  printf '%s\n' "$report" >&2
  echo "format.sh: clang-format failed" >&2
  exit 2
fi
mapfile -t changed < <(printf '%s\n' "$report" |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)

status=0
if ((${#changed[@]})); then
  echo "format.sh: clang-format would change ${#changed[@]} of ${#files[@]} files" \
       "(run scripts/format.sh):" >&2
  printf '  %s\n' "${changed[@]}" >&2
  status=1
else
  echo "format.sh: all ${#files[@]} files are laid out"
fi

shopt -s nullglob
checkpatch=(/usr/src/linux-headers-*/scripts/checkpatch.pl)
if ((${#checkpatch[@]})); then
  mapfile -t module < <(git ls-files -- 'vm/module/*.c' 'vm/module/*.h')
  if ! perl "${checkpatch[0]}" --no-tree --quiet --terse -f "${module[@]}"; then
    echo "format.sh: checkpatch.pl finds faults in the kernel module" >&2
    status=1
  fi
else
  echo "format.sh: no checkpatch.pl under /usr/src/linux-headers-*/scripts:" \
       "the kernel module's style is not checked"
fi
exit "$status"
