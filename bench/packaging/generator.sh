#!/usr/bin/env bash
# The generator's time to read settings files that are slow to parse, each
# with KZ_TOUCHD_SYSCFG and an unrelated setting of one kind:
#   escapes 8 KB      KZ_TOUCHD_FIRMWARE_LIST holding 4,000 escaped
#                     backslashes in double quotes
#   escapes 1 MiB     the same, 524,288 of them
#   CRs 80 KB         40,000 lines "a" ended by a carriage return
#   values 10,000     10,000 lines NAME=1 (unquoted values)
# CPU time (user + system, all its processes) and elapsed time of one run
# each, best of RUNS runs (default 3), measured by /usr/bin/time; each run
# must write the two drop-ins. A run stopped after LIMIT seconds (default
# 120) shows as ">LIMIT". The generator reads its settings at a fixed path:
# it is run from a copy whose path is the case's file.
# Usage: bench/packaging/generator.sh [GENERATOR]   (default
# packaging/kz-touchd-generator.in; another version of it to compare, such
# as "git show HEAD~1:packaging/kz-touchd-generator.in >old.in")
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C

source=$(readlink -f "${1:-packaging/kz-touchd-generator.in}")
runs=${RUNS:-3}
limit=${LIMIT:-120}
scripts/setup.sh bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

escapes() {  # escapes COUNT: a firmware list of COUNT escaped backslashes
  printf 'KZ_TOUCHD_FIRMWARE_LIST="'
  head -c "$(($1 * 2))" /dev/zero | tr '\0' '\\'
  printf '"\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\n'
}
escapes 4000 >"$work/escapes-8k"
escapes 524288 >"$work/escapes-1m"
{ printf 'KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\n'; awk 'BEGIN { for (i = 0; i < 40000; i++) printf "a\r" }'; echo; } >"$work/crs-80k"
{ seq -f 'NAME%.0f=1' 10000; printf 'KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\n'; } >"$work/values-10k"

printf 'kz-touchd-generator (%s): reading settings files, best of %d runs\n\n' "$source" "$runs"
printf '%-16s %10s %10s %10s\n' "settings" "bytes" "CPU s" "elapsed s"
for entry in "escapes 8 KB:escapes-8k" "escapes 1 MiB:escapes-1m" "CRs 80 KB:crs-80k" \
  "values 10,000:values-10k"; do
  name=${entry%%:*}
  file="$work/${entry#*:}"
  sed "s|@KZ_SETTINGS_FILE@|$file|" "$source" >"$work/generator"
  chmod +x "$work/generator"
  best_cpu="" best_wall=""
  for ((run = 0; run < runs; run++)); do
    rm -rf "$work/out" && mkdir "$work/out"
    status=0
    timeout "$limit" /usr/bin/time -o "$work/time" -f '%U %S %e' "$work/generator" "$work/out" \
      2>"$work/err" || status=$?
    if [ "$status" = 124 ]; then
      best_cpu=">$limit" best_wall=">$limit"
      break
    fi
    if [ "$(find "$work/out" -type f | wc -l)" != 2 ]; then
      echo "bench/packaging: $name: the generator wrote no drop-ins: $(cat "$work/err")" >&2
      exit 1
    fi
    read -r user system wall <"$work/time"
    cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
    best_cpu=$(awk -v a="$best_cpu" -v b="$cpu" 'BEGIN { print (a == "" || b < a) ? b : a }')
    best_wall=$(awk -v a="$best_wall" -v b="$wall" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  printf '%-16s %10d %10s %10s\n' "$name" "$(stat -c %s "$file")" "$best_cpu" "$best_wall"
done
