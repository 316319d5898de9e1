#!/usr/bin/env bash
# The daemon's peak resident memory for each kind of SysCfg path, beside a
# valid image: a folder, a FIFO a writer fills with a valid image, /dev/null,
# /dev/zero, an empty file, a sparse file of 4 GiB + 30 bytes whose header
# declares 30 bytes, and the valid image followed by holes up to 3 GiB,
# 4 GiB and 8 GiB + 512 bytes (a whole disk named in place of its
# partition), of which only the image is read. The read buffer is as large
# as the header declares within the stream's end position (up to
# 0xFFFFFFFF bytes for a pipe); only the pages the read fills may count. Each run is a bring-up of a 4 KiB
# image whose configuration loads one calibration (one read of the SysCfg
# path) under the simulated device (which ends a resident daemon with
# status 86), measured by /usr/bin/time (%M, KiB; %e, seconds).
# Usage: bench/touchd/syscfg_paths.sh [KZ_TOUCHD]   (default build/kz-touchd;
# another build of the daemon to compare)
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C

cmake --preset dev >/dev/null
cmake --build --preset dev -j2 --target kz-touchd kzsim make-mtprops make-syscfg >/dev/null
daemon=$(readlink -f "${1:-build/kz-touchd}")

work=$(mktemp -d)
writer=""
cleanup() {
  # A writer still waiting for its reader: give it one.
  if [ -n "$writer" ]; then
    cat "$work/fifo" >/dev/null 2>&1 || true
    wait "$writer" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

build/samples/make-mtprops --personality C1F5D,2 --image 4k --sample-config "$work/one-read.mtprops" \
  >/dev/null
build/samples/make-syscfg --jumbo MtCl=ramp:600 --jumbo PxCl=ramp:40 "$work/syscfg.img"
mkdir "$work/folder"
mkfifo "$work/fifo"
: >"$work/empty.img"
build/samples/make-syscfg --declared-size 30 --size 30 "$work/sparse.img"
truncate -s $((4 * 1024 * 1024 * 1024 + 30)) "$work/sparse.img"
cp "$work/syscfg.img" "$work/disk.img"
truncate -s $((3 * 1024 * 1024 * 1024)) "$work/disk.img"
cp "$work/syscfg.img" "$work/disk-4g.img"
truncate -s $((4 * 1024 * 1024 * 1024)) "$work/disk-4g.img"
cp "$work/syscfg.img" "$work/disk-8g.img"
truncate -s $((8 * 1024 * 1024 * 1024 + 512)) "$work/disk-8g.img"

printf 'Peak resident memory of kz-touchd (%s) per SysCfg path (KiB = 1024)\n\n' "$daemon"
printf '%-36s %8s %12s %8s\n' "SysCfg" "status" "peak" "time"
for entry in "valid image:$work/syscfg.img" "folder:$work/folder" "FIFO:$work/fifo" \
  "/dev/null:/dev/null" "/dev/zero:/dev/zero" "empty file:$work/empty.img" \
  "sparse 4 GiB + 30:$work/sparse.img" "valid image, holes to 3 GiB:$work/disk.img" \
  "valid image, holes to 4 GiB:$work/disk-4g.img" \
  "valid image, holes to 8 GiB + 512:$work/disk-8g.img"; do
  name=${entry%%:*}
  path=${entry#*:}
  status=0
  # The FIFO gets one whole image, for the daemon's one read.
  [ "$path" != "$work/fifo" ] || { cat "$work/syscfg.img" >"$work/fifo" & writer=$!; }
  KZSIM_SUMMARY="$work/summary" /usr/bin/time -o "$work/time" -f '%M %e' \
    build/sim/kzsim-run "$daemon" C1F5D,2 "$work/one-read.mtprops" "$path" 2>/dev/null || status=$?
  read -r peak seconds < <(tail -n 1 "$work/time")
  printf '%-36s %8d %8d KiB %6s s\n' "$name" "$status" "$peak" "$seconds"
  if [ -n "$writer" ]; then
    wait "$writer" || true
    writer=""
  fi
done
cat <<'NOTE'

status: 86 the daemon went resident (the simulated device's), 1 a failed
firmware load (the SysCfg messages are those the tests check). Peak: the most
the process held at once, the simulated device included.
NOTE
