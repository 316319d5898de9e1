#!/usr/bin/env bash
# Time and peak memory of `kz-touchd-check --syscfg` on SysCfg images of
# many entries: plain entries each with a key of its own (keys aaaa, aaab,
# ..., round again after 456,976), plain entries all with the same key, and
# jumbo entries whose data do not fit (a message each on standard error).
# The listing should grow with the entries, not with their square, and hold
# little beyond the image (20 bytes an entry). Wall time of one run (best
# of RUNS, default 3) and the peak resident memory of that run
# (/usr/bin/time), the image's size, and the listing's size; a run that
# takes longer than TIMEOUT seconds (default 300) is stopped and shown as
# such.
# Usage: bench/touchd/check_syscfg.sh [KZ_TOUCHD_CHECK [ENTRIES...]]
#   (default build/kz-touchd-check, 160000 320000; another build of the
#   check to compare)
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C

runs=${RUNS:-3}
limit=${TIMEOUT:-300}
if [ $# -eq 0 ]; then
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j2 --target kz-touchd-check >/dev/null
fi
check=$(readlink -f "${1:-build/kz-touchd-check}")
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(160000 320000)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The image: header (magic "SCfg", declared size, entry count), then one
# entry of 20 bytes per key: plain, with the key MtCl for `same`, or jumbo,
# 32 bytes at 0xFFFFFFF0, for `misfit`.
make_image() {
  perl -e '
    my ($n, $kind) = @ARGV;
    my $size = 24 + 20 * $n;
    print pack("V V V V V V", 0x53436667, 0, $size, 0, 0, $n);
    for my $i (0 .. $n - 1) {
      my $key = $kind eq "same" ? "MtCl" : join("", map { chr(97 + int($i / 26 ** $_) % 26) } (3, 2, 1, 0));
      if ($kind eq "misfit") {
        print pack("V", 0x434E5442), scalar reverse($key), pack("V V V", 32, 0xFFFFFFF0, 0);
      } else {
        print scalar reverse($key), "\0" x 16;
      }
    }' "$1" "$2"
}

printf 'kz-touchd-check --syscfg (%s), best of %s runs\n\n' "$check" "$runs"
printf '%-10s %-9s %10s %12s %12s %12s\n' "entries" "keys" "seconds" "peak KiB" "image bytes" \
  "report bytes"
for n in "${counts[@]}"; do
  for kind in distinct same misfit; do
    make_image "$n" "$kind" >"$work/syscfg.img"
    best=""
    peak=""
    for _ in $(seq "$runs"); do
      status=0
      /usr/bin/time -o "$work/time" -f '%e %M' timeout "$limit" \
        "$check" --syscfg "$work/syscfg.img" >"$work/report.txt" 2>/dev/null || status=$?
      read -r t m < <(tail -1 "$work/time")
      if [ "$status" -eq 124 ]; then
        best="stopped"
        peak=$m
        break
      fi
      if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then
        best=$t
        peak=$m
      fi
    done
    printf '%-10s %-9s %10s %12s %12s %12s\n' "$n" "$kind" "$best" "$peak" \
      "$(wc -c <"$work/syscfg.img")" "$(wc -c <"$work/report.txt")"
  done
done
