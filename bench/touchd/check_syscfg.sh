#!/usr/bin/env bash
# Time of `kz-touchd-check --syscfg` on SysCfg images of many entries, each
# with a key of its own (plain entries, keys aaaa, aaab, ...), and of one
# whose every entry holds the same key; the listing should grow with the
# entries, not with their square. Wall time of one run (best of RUNS,
# default 3), and the listing's size, which the report's whole text is.
# Usage: bench/touchd/check_syscfg.sh [KZ_TOUCHD_CHECK [ENTRIES...]]
#   (default build/kz-touchd-check, 160000 320000; another build of the
#   check to compare)
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C

runs=${RUNS:-3}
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
# plain entry per key, 20 bytes each. `same` gives every entry the key MtCl.
make_image() {
  perl -e '
    my ($n, $same) = @ARGV;
    my $size = 24 + 20 * $n;
    print pack("V V V V V V", 0x53436667, 0, $size, 0, 0, $n);
    for my $i (0 .. $n - 1) {
      my $key = $same ? "MtCl" : join("", map { chr(97 + int($i / 26 ** $_) % 26) } (3, 2, 1, 0));
      print scalar reverse($key), "\0" x 16;
    }' "$1" "$2"
}

printf 'kz-touchd-check --syscfg (%s), best of %s runs\n\n' "$check" "$runs"
printf '%-10s %-10s %10s %12s\n' "entries" "keys" "seconds" "report bytes"
for n in "${counts[@]}"; do
  for same in 0 1; do
    make_image "$n" "$same" >"$work/syscfg.img"
    best=""
    for _ in $(seq "$runs"); do
      start=$(date +%s.%N)
      "$check" --syscfg "$work/syscfg.img" >"$work/report.txt"
      end=$(date +%s.%N)
      t=$(echo "$end - $start" | bc)
      if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
    done
    printf '%-10s %-10s %10.3f %12s\n' "$n" "$([ "$same" = 1 ] && echo same || echo distinct)" \
      "$best" "$(wc -c <"$work/report.txt")"
  done
done
