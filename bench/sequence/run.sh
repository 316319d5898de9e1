#!/usr/bin/env bash
# Benchmark of the firmware assembly, printed side by side in one run, for
# generated firmware files of 1 and 64 MiB of image data in both layouts:
#   time:   assemble_firmware (open, parse, ID passes, decoding of every
#           image and of the configuration, calibration reads, records)
#           against mxmlLoadFile alone on the same file: CPU time, one cold
#           run per process, best of RUNS processes each (default 5). Goal:
#           at most 1.2 times the library's time.
#   daemon: kz-touchd itself on the same file, with no device: its CPU time
#           from exec to the exit at the missing device (start-up, firmware
#           list, assembly), best of RUNS, against the same mxmlLoadFile.
#           Goal at 16 MiB: at most 1.15 times the library's time.
#   memory: the assembly's peak resident set against the library's tree
#           plus the decoded images plus 2 MiB.
# Usage: bench/sequence/run.sh [MB...]   (image data sizes, default 1 16 64)
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C

sizes=("$@")
((${#sizes[@]})) || sizes=(1 16 64)
runs=${RUNS:-5}

cmake --preset dev >/dev/null
cmake --build --preset dev -j2 --target assembly_bench kz-touchd >/dev/null
if [ -e /dev/kz-touch ]; then
  echo "bench/sequence: /dev/kz-touch exists; the daemon's run needs a machine without it" >&2
  exit 1
fi
bench=build/bench/sequence/assembly_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Value of key $1 in the key=value line $2.
field() { sed -n "s/.*\<$1=\([^ ]*\).*/\1/p" <<<"$2"; }

printf 'Firmware assembly against mxmlLoadFile (CPU time of a cold run, best of %d processes; MB = 10^6 bytes, KiB = 1024)\n\n' "$runs"
printf '%-22s %9s %9s %9s %8s %9s %8s %7s   %10s %10s %10s %10s %10s %10s\n' \
  "file" "size" "mxml" "assembly" "ratio" "daemon" "ratio" "records" "mxml tree" "mxml peak" "images" "bound" "peak" "margin"
for mb in "${sizes[@]}"; do
  "$bench" gen "$work" "$mb"
  for layout in array single; do
    file="$work/$layout-$mb.mtprops"
    # One cold run per process, as the daemon assembles once at start; the
    # two take turns, so that a busy spell of the shared machine falls on
    # both alike, and each keeps its best.
    mxml_best="" asm_best="" daemon_best=""
    for ((rep = 0; rep < runs; rep++)); do
      tm=$("$bench" time-mxml "$file" 1)
      t=$("$bench" time-assembly "$file" "$work/syscfg.img" 1)
      td=$("$bench" time-process 1 build/kz-touchd C1F5D,2 "$file" "$work/syscfg.img")
      mxml_best=$(awk -v b="$mxml_best" -v t="$(field mxml_s "$tm")" 'BEGIN { print (b == "" || t < b) ? t : b }')
      asm_best=$(awk -v b="$asm_best" -v t="$(field assembly_s "$t")" 'BEGIN { print (b == "" || t < b) ? t : b }')
      daemon_best=$(awk -v b="$daemon_best" -v t="$(field process_s "$td")" 'BEGIN { print (b == "" || t < b) ? t : b }')
    done
    mm=$("$bench" mem-mxml "$file")
    ma=$("$bench" mem-assembly "$file" "$work/syscfg.img")
    awk -v name="$layout-$mb.mtprops" -v bytes="$(stat -c %s "$file")" \
      -v mxml="$mxml_best" -v asm="$asm_best" -v daemon="$daemon_best" \
      -v records="$(field records "$t")" -v seq="$(field sequence_kib "$ma")" \
      -v m_start="$(field rss_start_kib "$mm")" -v m_tree="$(field rss_tree_kib "$mm")" \
      -v m_peak="$(field peak_kib "$mm")" \
      -v a_start="$(field rss_start_kib "$ma")" -v a_peak="$(field peak_kib "$ma")" '
      BEGIN {
        tree = m_tree - m_start
        peak = a_peak - a_start
        bound = tree + seq + 2048
        printf "%-22s %6.1f MB %7.3f s %7.3f s %7.2fx %7.3f s %7.2fx %7d   %6d KiB %6d KiB %6d KiB %6d KiB %6d KiB %6d KiB\n",
          name, bytes / 1e6, mxml, asm, asm / mxml, daemon, daemon / mxml, records, tree, m_peak - m_start, seq, bound, peak, bound - peak
      }'
  done
done
printf '\ngoals: assembly at most 1.20x mxml; daemon (kz-touchd from exec to the\n'
printf 'missing device) at most 1.15x mxml at 16 MiB; peak (above the process at start) at most\n'
printf 'bound = mxml tree + images (the sequence bytes) + 2048 KiB. "mxml peak" is\n'
printf 'the library'"'"'s own peak while it loads the file (its text buffer and the\n'
printf 'copy of a large text node are both alive for a moment), above its start.\n'
