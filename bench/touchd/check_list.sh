#!/usr/bin/env bash
# Peak resident memory and time of kz-touchd-check on long firmware lists,
# beside kz-touchd's on the same lists: a list of LINES short lines
# ("a b", each naming a firmware file that does not exist; default
# 1000000, 4 MB), and MIB MiB of NULs (a sparse file; default 64), which
# both read as one line in pieces of 255 bytes, as they would read
# /dev/zero without an end. The check keeps the first 1,000 lines, the
# last one and a count of the others, so its memory should stay that of a
# short list. Measured by /usr/bin/time (%M, KiB; %e, seconds); neither
# builds a sequence (status 1).
# Usage: bench/touchd/check_list.sh [KZ_TOUCHD_CHECK [LINES [MIB]]]
#   (default build/kz-touchd-check; another build of the check to compare)
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C

cmake --preset dev >/dev/null
cmake --build --preset dev -j2 --target kz-touchd kz-touchd-check make-syscfg >/dev/null
check=$(readlink -f "${1:-build/kz-touchd-check}")
lines=${2:-1000000}
mib=${3:-64}
daemon=$(readlink -f build/kz-touchd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/samples/make-syscfg --jumbo MtCl=ramp:600 "$work/syscfg.img"
awk -v n="$lines" 'BEGIN { for (i = 0; i < n; i++) print "a b" }' >"$work/short.list"
truncate -s "${mib}M" "$work/zeros.list"

printf 'Peak resident memory per firmware list (KiB = 1024)\n  check:  %s\n  daemon: %s\n\n' \
  "$check" "$daemon"
printf '%-24s %-16s %8s %12s %8s\n' "list" "program" "status" "peak" "time"
for entry in "$lines short lines:short.list" "$mib MiB of NULs:zeros.list"; do
  name=${entry%%:*}
  list=$work/${entry#*:}
  for program in kz-touchd-check kz-touchd; do
    binary=$check
    [ "$program" = kz-touchd ] && binary=$daemon
    status=0
    # From the list's own folder, where no firmware file "b" exists.
    (cd "$work" && /usr/bin/time -o "$work/time" -f '%M %e' "$binary" "$list" syscfg.img \
      >/dev/null 2>&1) || status=$?
    read -r peak seconds < <(tail -n 1 "$work/time")
    printf '%-24s %-16s %8d %8d KiB %6s s\n' "$name" "$program" "$status" "$peak" "$seconds"
  done
done
