#!/usr/bin/env bash
# Times patchsel's list mode over a generated 128 MiB pack of 1024 images,
# side by side with the load it must do anyway and with cat:
#   cat                  cat of the pack to /dev/null: the floor
#   bare-load naive      open, size, new[], one read(2): the plain load
#   bare-load <other>    other ways to get the bytes in (see bare_load.cpp)
#   bare-load load-pack  patchsel's own load, without the scan
#   patchsel             list mode: load and scan, lines to /dev/null
# then the peak resident memory of each, and a summary.
#
#   bench/patchsel/run.sh [runs]        (default 30 runs per command)
set -euo pipefail
cd "$(dirname "$0")/../.."

runs=${1:-30}
scripts/setup.sh bench
cmake --preset dev >/dev/null
cmake --build --preset dev -j2 --target patchsel make-hcd-pack bare-load >/dev/null

out=build/bench/patchsel/data
mkdir -p "$out"
pack=$out/pack.hcd
# 1024 images of 128 KiB less 16 bytes of junk before each: 128 MiB in all.
for i in $(seq -w 1 1024); do
  echo "junk 16"
  echo "image \"BCM4345C0 Bench$i MUR\" size=131056"
done >"$out/pack.txt"
build/samples/make-hcd-pack "$out/pack.txt" "$pack"
size=$(stat -c %s "$pack")
cat "$pack" >/dev/null  # into the page cache

load=build/bench/patchsel/bare-load
methods=(naive populate hugepage hugepage-populate mmap-file load-pack)
commands=("cat $pack")
for m in "${methods[@]}"; do commands+=("$load $m $pack"); done
commands+=("build/patchsel $pack")

echo
echo "=== time, $runs runs each"
hyperfine -N --warmup 3 --runs "$runs" --style basic \
  --export-csv "$out/times.csv" --export-markdown "$out/times.md" "${commands[@]}"

echo
echo "=== peak resident memory (goal for patchsel: pack + 2 MiB = $(((size >> 10) + 2048)) KiB)"
declare -A peak
for c in "${commands[@]}"; do
  kib=$(/usr/bin/time -f %M $c 2>&1 >/dev/null | tail -1)
  peak[$c]=$kib
  printf '%9s KiB  %s\n' "$kib" "$c"
done

# Columns: command,mean,stddev,median,user,system,min,max (seconds).
field() { awk -F, -v c="$1" -v f="$2" '$1 == c { print $f * 1000 }' "$out/times.csv"; }
ms() { printf '%.1f' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.0f%%", (a / b - 1) * 100 }'; }

cat_median=$(field "cat $pack" 4)
naive_median=$(field "$load naive $pack" 4)
huge_median=$(field "$load hugepage $pack" 4)
ours_median=$(field "$load load-pack $pack" 4)
list_median=$(field "build/patchsel $pack" 4)
cat_min=$(field "cat $pack" 7)
naive_min=$(field "$load naive $pack" 7)
huge_min=$(field "$load hugepage $pack" 7)
ours_min=$(field "$load load-pack $pack" 7)
list_min=$(field "build/patchsel $pack" 7)

echo
echo "=== summary (median / fastest run, ms)"
echo "pack: $size bytes, $(build/patchsel "$pack" | wc -l) images"
echo "cat:                 $(ms "$cat_median") / $(ms "$cat_min")"
echo "bare load, naive:    $(ms "$naive_median") / $(ms "$naive_min")  = $(ratio "$naive_median" "$cat_median") x cat"
echo "bare load, hugepage: $(ms "$huge_median") / $(ms "$huge_min")  = $(ratio "$huge_median" "$cat_median") x cat  (patchsel's load before it populated up front)"
echo "bare load, patchsel: $(ms "$ours_median") / $(ms "$ours_min")  = $(ratio "$ours_median" "$cat_median") x cat"
echo "list mode:           $(ms "$list_median") / $(ms "$list_min")  = $(ratio "$list_median" "$cat_median") x cat"
echo "patchsel's load against the hugepage bare load: $(ratio "$ours_median" "$huge_median") / $(ratio "$ours_min" "$huge_min") x"
echo "list mode against the naive bare load: $(ratio "$list_median" "$naive_median") / $(ratio "$list_min" "$naive_min") x"
echo "scan's cost over patchsel's own load:  $(awk -v a="$list_median" -v b="$ours_median" 'BEGIN { printf "%+.1f ms", a - b }') ($(percent "$list_median" "$ours_median")) / $(awk -v a="$list_min" -v b="$ours_min" 'BEGIN { printf "%+.1f ms", a - b }') ($(percent "$list_min" "$ours_min"))"
echo "peak memory of list mode: ${peak[build/patchsel $pack]} KiB, pack + $(((${peak[build/patchsel $pack]} - (size >> 10)))) KiB"
echo "results: $out/times.md"
