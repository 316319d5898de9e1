#!/usr/bin/env bash
# What the resident daemon holds, by the size of its firmware: kz-touchd
# brought up under the simulated device (KZSIM_HASH=off) with firmware of
# eight images in the array layout (base64 at 76 columns), 64 KiB, 1 MiB
# and 16 MiB of image bytes in all, and its VmRSS and VmHWM at the moment
# it goes resident (KZSIM_USAGE), with the resident set before main and
# what the simulated device's transcript takes (its capacity, more than it
# holds). Goal: the resident set at 16 MiB within 256 KiB of the one at
# 64 KiB, the transcript left out.
# Usage: bench/touchd/resident.sh [KZ_TOUCHD]   (default build/kz-touchd)
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C

daemon=${1:-build/kz-touchd}
cmake --preset dev >/dev/null
cmake --build --preset dev -j2 --target kz-touchd kzsim make-mtprops make-syscfg >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/samples/make-syscfg --jumbo MtCl=ramp:4096 --jumbo PxCl=ramp:512 "$work/syscfg.img"

field() { sed -n "s/.*\<$1=\([^ ]*\).*/\1/p" <<<"$2"; }

printf '%-10s %10s %10s %12s %12s\n' "images" "VmRSS" "VmHWM" "before main" "transcript"
for size in 64k 1M 16M; do
  case $size in 64k) image=8k ;; 1M) image=128k ;; 16M) image=2M ;; esac
  # shellcheck disable=SC2046
  build/samples/make-mtprops --personality C1F5D,2 $(printf -- '--image %s ' $image $image $image \
    $image $image $image $image $image) --sample-config "$work/fw.mtprops" >/dev/null
  status=0
  KZSIM_HASH=off KZSIM_USAGE="$work/usage" build/sim/kzsim-run "$daemon" C1F5D,2 \
    "$work/fw.mtprops" "$work/syscfg.img" || status=$?
  if ((status != 86)); then
    echo "bench/touchd: kz-touchd ended with status $status, not resident" >&2
    exit 1
  fi
  usage=$(cat "$work/usage")
  printf '%-10s %6s KiB %6s KiB %8s KiB %8s KiB\n' "$size" "$(field vm_rss_kib "$usage")" \
    "$(field vm_hwm_kib "$usage")" "$(field vm_rss_at_load_kib "$usage")" \
    "$(field transcript_kib "$usage")"
done
