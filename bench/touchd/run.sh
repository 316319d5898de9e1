#!/usr/bin/env bash
# Bring-up of a 16 MiB firmware against the simulated device, for each
# layout, printed side by side in one run:
#   time:   the daemon's own CPU time (user + system) from its start to the
#           moment it goes resident, against assemble_firmware alone on the
#           same files (one cold call in a process of its own), best of RUNS
#           runs each (default 5). Goal: download and identification add at
#           most 10% to the assembly.
#   start:  the daemon's CPU time from exec to its exit at the missing
#           device (no simulated device: start-up, assembly), against
#           mxmlLoadFile alone on the same file, best of RUNS each. Goal:
#           at most 1.15 times the library's time.
#   memory: the daemon's resident set at the moment it goes resident,
#           against the same daemon's with a firmware of a 16-byte image
#           plus 256 KiB: what it holds resident does not grow with the
#           firmware (it gives back the sequence and the heap first).
# The simulated device runs with KZSIM_HASH=off (no hashing of long writes)
# and reports both through KZSIM_USAGE; its own transcript (kept in memory)
# is reported apart and left out of the daemon's share.
# Usage: bench/touchd/run.sh [MB]   (image data, default 16)
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C

megabytes=${1:-16}
runs=${RUNS:-5}

cmake --preset dev >/dev/null
cmake --build --preset dev -j2 --target kz-touchd kzsim make-mtprops make-syscfg assembly_bench >/dev/null
bench=build/bench/sequence/assembly_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

quarter=$((megabytes * 1024 * 1024 / 4))
build/samples/make-mtprops --personality C1F5D,2 --image "$quarter" --image "$quarter" \
  --image "$quarter" --image "$quarter" --sample-config "$work/array.mtprops" >/dev/null
build/samples/make-mtprops --personality C1F5D,2 --single-blob --image "${megabytes}M" \
  "$work/single.mtprops" >/dev/null
build/samples/make-syscfg --jumbo MtCl=ramp:4096 --jumbo PxCl=ramp:512 "$work/syscfg.img"
# A firmware of a few bytes: what the daemon costs without the download.
build/samples/make-mtprops --personality C1F5D,2 --image 16 --sample-config "$work/tiny.mtprops" \
  >/dev/null

# Value of key $1 in the key=value line $2.
field() { sed -n "s/.*\<$1=\([^ ]*\).*/\1/p" <<<"$2"; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

# Runs the daemon on firmware $1 under the simulated device; prints the usage line.
bring_up() {
  local status=0
  KZSIM_HASH=off KZSIM_USAGE="$work/usage" build/sim/kzsim-run build/kz-touchd C1F5D,2 "$1" \
    "$work/syscfg.img" || status=$?
  if ((status != 86)); then
    echo "bench/touchd: kz-touchd ended with status $status, not resident" >&2
    exit 1
  fi
  cat "$work/usage"
}

printf 'Bring-up of %d MiB of firmware under the simulated device (CPU time, best of %d runs; KiB = 1024)\n\n' \
  "$megabytes" "$runs"
printf '%-8s %10s %10s %8s %10s %10s %10s %8s   %10s %10s %10s %10s %10s %10s\n' "layout" "assembly" "daemon" \
  "ratio" "tiny fw" "mxml" "no device" "ratio" "sequence" "at start" "resident" "transcript" "daemon's" "bound"
if [ -e /dev/kz-touch ]; then
  echo "bench/touchd: /dev/kz-touch exists; the run with no device needs a machine without it" >&2
  exit 1
fi
for layout in array single; do
  file="$work/$layout.mtprops"
  asm_best="" daemon_best="" tiny_best="" usage="" tiny="" seq="" mxml_best="" missing_best=""
  for ((rep = 0; rep < runs; rep++)); do
    t=$("$bench" time-assembly "$file" "$work/syscfg.img" 1)
    asm_best=$(min "$asm_best" "$(field assembly_s "$t")")
    seq=$(field sequence_kib "$t")
    usage=$(bring_up "$file")
    daemon_best=$(min "$daemon_best" "$(awk -v u="$(field user_s "$usage")" -v s="$(field sys_s "$usage")" 'BEGIN { print u + s }')")
    tiny=$(bring_up "$work/tiny.mtprops")
    tiny_best=$(min "$tiny_best" "$(awk -v u="$(field user_s "$tiny")" -v s="$(field sys_s "$tiny")" 'BEGIN { print u + s }')")
    mxml_best=$(min "$mxml_best" "$(field mxml_s "$("$bench" time-mxml "$file" 1)")")
    missing=$("$bench" time-process 1 build/kz-touchd C1F5D,2 "$file" "$work/syscfg.img")
    missing_best=$(min "$missing_best" "$(field process_s "$missing")")
  done
  awk -v layout="$layout" -v asm="$asm_best" -v daemon="$daemon_best" -v tiny="$tiny_best" -v seq="$seq" \
    -v mxml="$mxml_best" -v missing="$missing_best" \
    -v start="$(field vm_rss_at_load_kib "$usage")" -v rss="$(field vm_rss_kib "$usage")" \
    -v transcript="$(field transcript_kib "$usage")" \
    -v tiny_own="$(awk -v r="$(field vm_rss_kib "$tiny")" -v s="$(field vm_rss_at_load_kib "$tiny")" \
      -v t="$(field transcript_kib "$tiny")" 'BEGIN { print r - s - t }')" '
    BEGIN {
      own = rss - start - transcript
      printf "%-8s %8.3f s %8.3f s %7.2fx %8.3f s %8.3f s %8.3f s %7.2fx   %6d KiB %6d KiB %6d KiB %6d KiB %6d KiB %6d KiB\n",
        layout, asm, daemon, daemon / asm, tiny, mxml, missing, missing / mxml, seq, start, rss, transcript, own, tiny_own + 256
    }'
done
cat <<'NOTE'

assembly: assemble_firmware alone; daemon: kz-touchd from exec to resident
(start-up, assembly, download, identification, hand-off), simulated device
included; tiny fw: the same daemon with a 16-byte image. Goal: ratio at most
1.10x.
mxml: mxmlLoadFile alone on the same file; no device: kz-touchd from exec to
its exit at the missing device, no simulated device. Goal: ratio at most 1.15x.
Memory at resident time: "at start" is the resident set when the simulated
device was loaded, before main; "transcript" what the simulated device holds
for its transcript; daemon's = resident - at start - transcript. Goal:
daemon's at most bound = the daemon's with the 16-byte image + 256 KiB
(sequence: what the download held while it was sent).
NOTE
