#!/usr/bin/env bash
# Benchmarks of the property-list reader, printed side by side in one run:
#   (a) plist_data on a 64 MB base64 text (76 columns, indented) against
#       base64 -d of the same text;
#   (b) plist_load plus plist_data of every data element of a 64 MB
#       firmware-like file against mxmlLoadFile alone on the same file;
#   (c) the peak memory of (b) against the library's tree plus the decoded
#       bytes plus 2 MiB.
# Times are the best of RUNS runs (default 5). "cold" figures include the
# first touch of freshly allocated memory (the kernel's page faults);
# "warm" ones reuse memory already touched, leaving the code's own work.
# Usage: bench/plist/run.sh [MB]   (size of both inputs, default 64)
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C

megabytes=${1:-64}
runs=${RUNS:-5}

cmake --preset dev >/dev/null
cmake --build --preset dev -j2 --target plist_bench_gen plist_bench_decode plist_bench_load \
  plist_bench_touch >/dev/null
bin=build/bench/plist

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin/plist_bench_gen" text "$work/text" "$megabytes"
"$bin/plist_bench_gen" firmware "$work/firmware.plist" "$megabytes"
tr -d '\t' <"$work/text" >"$work/text-flat"  # base64 -d refuses indentation

# Value of key $1 in the key=value line $2.
field() { sed -n "s/.*\<$1=\([^ ]*\).*/\1/p" <<<"$2"; }

# Best wall time, in seconds, of running "$@" $runs times, output discarded.
best_time() {
  local best="" start end
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    "$@" >/dev/null
    end=$EPOCHREALTIME
    best=$(awk -v b="$best" -v s="$start" -v e="$end" \
      'BEGIN { t = e - s; if (b == "" || t < b) b = t; printf "%.6f", b }')
  done
  echo "$best"
}

text_bytes=$(stat -c %s "$work/text")
flat_bytes=$(stat -c %s "$work/text-flat")
b64_flat=$(best_time base64 -d "$work/text-flat")
b64_garbage=$(best_time base64 -di "$work/text")
cold=$("$bin/plist_bench_decode" "$work/text" "$runs")
warm=$("$bin/plist_bench_decode" "$work/text" "$runs" --warm)
decoded_bytes=$(field decoded_bytes "$cold")
touch=$("$bin/plist_bench_touch" $((decoded_bytes >> 20)))

load_cold=$("$bin/plist_bench_load" time "$work/firmware.plist" "$runs")
load_warm=$("$bin/plist_bench_load" time "$work/firmware.plist" "$runs" --warm)
mem_mxml=$("$bin/plist_bench_load" mem-mxml "$work/firmware.plist")
mem_plist=$("$bin/plist_bench_load" mem-plist "$work/firmware.plist")

awk -v text_bytes="$text_bytes" -v flat_bytes="$flat_bytes" -v decoded="$decoded_bytes" \
  -v b64_flat="$b64_flat" -v b64_garbage="$b64_garbage" \
  -v cold="$(field best_s "$cold")" -v warm="$(field best_s "$warm")" \
  -v touch_first="$(field first_s "$touch")" -v touch_second="$(field second_s "$touch")" \
  -v touch_bytes="$(field bytes "$touch")" \
  -v file_bytes="$(stat -c %s "$work/firmware.plist")" \
  -v c_mxml="$(field mxml_s "$load_cold")" -v c_load="$(field plist_load_s "$load_cold")" \
  -v c_decode="$(field decode_s "$load_cold")" -v c_total="$(field plist_total_s "$load_cold")" \
  -v w_mxml="$(field mxml_s "$load_warm")" -v w_load="$(field plist_load_s "$load_warm")" \
  -v w_decode="$(field decode_s "$load_warm")" -v w_total="$(field plist_total_s "$load_warm")" \
  -v decoded_kib="$(field decoded_kib "$mem_plist")" -v elements="$(field data_elements "$mem_plist")" \
  -v m_start="$(field rss_start_kib "$mem_mxml")" -v m_tree="$(field rss_tree_kib "$mem_mxml")" \
  -v m_peak="$(field peak_kib "$mem_mxml")" -v p_peak="$(field peak_kib "$mem_plist")" \
  -v runs="$runs" '
function mbs(bytes, s) { return sprintf("%7.0f MB/s", bytes / s / 1e6) }
function pct(a, b) { return sprintf("%+.1f%%", (a / b - 1) * 100) }
BEGIN {
  printf "Property-list reader benchmarks (best of %d runs; MB = 10^6 bytes, KiB = 1024)\n\n", runs
  printf "(a) base64 text of %.1f MB (76 columns, two-tab indent) -> %.1f MB\n", text_bytes / 1e6, decoded / 1e6
  printf "    %-44s %9.3f s %s   x%.2f\n", "base64 -d  (same text without the tabs)", b64_flat, mbs(flat_bytes, b64_flat), 1
  printf "    %-44s %9.3f s %s   x%.2f\n", "base64 -di (same text)", b64_garbage, mbs(text_bytes, b64_garbage), b64_flat / b64_garbage
  printf "    %-44s %9.3f s %s   x%.2f\n", "plist_data, cold (fresh result memory)", cold, mbs(text_bytes, cold), b64_flat / cold
  printf "    %-44s %9.3f s %s   x%.2f\n", "plist_data, warm (the decoder alone)", warm, mbs(text_bytes, warm), b64_flat / warm
  printf "    first touch of %.1f MB of fresh memory: %.3f s (second touch %.3f s)\n", touch_bytes / 1e6, touch_first, touch_second
  printf "    goal: plist_data at least x2 against base64 -d\n\n"

  printf "(b) firmware-like file of %.1f MB, %d data elements, %.1f MB decoded\n", file_bytes / 1e6, elements, decoded_kib * 1024 / 1e6
  printf "    %-44s %9s %9s   %9s %9s\n", "", "cold", "", "warm", ""
  printf "    %-44s %9.3f s %8s   %9.3f s %8s\n", "mxmlLoadFile alone", c_mxml, "", w_mxml, ""
  printf "    %-44s %9.3f s %8s   %9.3f s %8s\n", "plist_load (parse + ID passes)", c_load, pct(c_load, c_mxml), w_load, pct(w_load, w_mxml)
  printf "    %-44s %9.3f s %8s   %9.3f s %8s\n", "plist_data of every data element", c_decode, "", w_decode, ""
  printf "    %-44s %9.3f s %8s   %9.3f s %8s\n", "plist_load + plist_data", c_total, pct(c_total, c_mxml), w_total, pct(w_total, w_mxml)
  printf "    goal: plist_load + plist_data at most +15%% on mxmlLoadFile alone\n\n"

  tree = m_tree - m_start
  printf "(c) peak resident memory of (b)\n"
  printf "    %-44s %9d KiB\n", "mxmlLoadFile alone: peak", m_peak
  printf "    %-44s %9d KiB\n", "mxmlLoadFile alone: tree once loaded", tree
  printf "    %-44s %9d KiB\n", "decoded bytes", decoded_kib
  printf "    %-44s %9d KiB\n", "plist_load + plist_data: peak", p_peak
  printf "    %-44s %9d KiB   margin %d KiB\n", "bound: library peak + decoded + 2 MiB", m_peak + decoded_kib + 2048, m_peak + decoded_kib + 2048 - p_peak
  printf "    %-44s %9d KiB   margin %d KiB\n", "bound: start + tree + decoded + 2 MiB", m_start + tree + decoded_kib + 2048, m_start + tree + decoded_kib + 2048 - p_peak
}'
