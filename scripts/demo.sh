#!/usr/bin/env bash
# The main job on sample data, from a fresh machine: installs what is
# missing, builds the programs (dev preset) and runs each of them on
# generated sample input, showing what they print.
#   scripts/demo.sh --installed
# does the same with the installed packages kz-bringup and kz-bringup-tools
# (scripts/package.sh dev, then apt-get install ./build/packages/*.deb)
# instead of the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."

installed=0
case "${1:-}" in
  "") ;;
  --installed) installed=1 ;;
  *) echo "usage: scripts/demo.sh [--installed]" >&2; exit 2 ;;
esac
if ((installed)); then
  patchsel=/usr/bin/patchsel kz_touchd=/usr/sbin/kz-touchd samples=/usr/bin
  kz_touchd_check=/usr/bin/kz-touchd-check
  kzsim_run=/usr/bin/kzsim-run kzsim_summary=/usr/bin/kzsim-summary
  # The installed kzsim-run prints the summary unless told not to; the
  # first run shows it with kzsim-summary instead.
  no_summary=(KZSIM_SUMMARY=)
else
  patchsel=build/patchsel kz_touchd=build/kz-touchd samples=build/samples
  kz_touchd_check=build/kz-touchd-check
  kzsim_run=build/sim/kzsim-run kzsim_summary=build/sim/kzsim-summary
  no_summary=()
fi

section() { printf '\n=== %s\n' "$*"; }
# Shows a command, runs it, and shows its exit status.
show() {
  printf '$ %s\n' "$*"
  local status=0
  "$@" || status=$?
  printf '[exit status %d]\n' "$status"
}

if ((installed)); then
  if ! dpkg-query -W -f='${Status}' kz-bringup-tools 2>/dev/null | grep -q 'install ok installed'; then
    echo "demo: kz-bringup-tools is not installed: scripts/package.sh dev," \
         "then apt-get install ./build/packages/*.deb" >&2
    exit 1
  fi
  section "the installed packages"
  dpkg-query -W kz-bringup kz-bringup-tools
else
  section "setup: install missing packages"
  scripts/setup.sh

  section "build (dev preset)"
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j "$(nproc)" --target patchsel make-hcd-pack \
    kz-touchd kz-touchd-check make-mtprops make-syscfg kzsim kzsim-summary
fi

demo=build/demo
mkdir -p "$demo"

# ---------------------------------------------------------------------------
# patchsel: list the images of an HCD pack, then select one.

section "patchsel: generate a sample pack"
"$samples/make-hcd-pack" samples/demo-pack.txt "$demo/sample.hcd"

section "patchsel: list mode"
show "$patchsel" "$demo/sample.hcd"

section "patchsel: selection mode"
# Chip 4345 revision C0 (OTP chip string), module kestrel, vendor code from
# the NVRAM string's V field (m: MUR). The name is printed without a line end.
# A caller captures it as the firmware's file name.
rm -f "$demo/selected.hcd"
printf '$ name=$(%s %s C-4345_s-C0 kestrel V-m3_M-1 %s)\n' "$patchsel" "$demo/sample.hcd" "$demo/selected.hcd"
name=$("$patchsel" "$demo/sample.hcd" C-4345_s-C0 kestrel V-m3_M-1 "$demo/selected.hcd")
printf '[exit status 0] name="%s"; %s holds %s bytes\n' "$name" "$demo/selected.hcd" "$(stat -c %s "$demo/selected.hcd")"

section "patchsel: selection mode, no image for that module"
show "$patchsel" "$demo/sample.hcd" C-4350_s-C0 heron V-t "$demo/none.hcd"

# ---------------------------------------------------------------------------
# kz-touchd: the daemon against the simulated touch device (build/sim).

# Like show, for runs under the simulated device, which ends the process
# with status 86 once the daemon has gone resident (the daemon itself never
# exits after a successful bring-up).
show_sim() {
  printf '$ %s\n' "$*"
  local status=0
  "$@" || status=$?
  if ((status == 86)); then
    printf '[exit status 86: resident; the simulated device ended the run]\n'
  else
    printf '[exit status %d]\n' "$status"
  fi
}

section "kz-touchd: generate sample firmware files and a SysCfg image"
# Image bytes are made up. D10: blob-array layout, two images and a
# configuration (multi-touch calibration, register writes, a calibration
# request). D11: single-blob layout, one image.
"$samples/make-mtprops" --personality C1F5D,2 --image 40000 --image 3000 --sample-config \
  "$demo/D10.mtprops"
"$samples/make-mtprops" --personality C1F5D,1 --single-blob --image 20000 "$demo/D11.mtprops"
"$samples/make-syscfg" --jumbo MtCl=ramp:600 --jumbo PxCl=ramp:40 "$demo/syscfg.img"
cat >"$demo/firmware.list" <<LIST
# personality  firmware
C1F5D,2 $demo/D10-old.mtprops
C1F5D,1 $demo/D11.mtprops
C1F5D,2 $demo/D10.mtprops
LIST
printf 'wrote %s:\n' "$demo/firmware.list"
cat "$demo/firmware.list"

section "kz-touchd: usage"
show "$kz_touchd"

section "kz-touchd: blob-array firmware, simulated device, summary"
rm -f "$demo/D10.transcript"
show_sim env KZSIM_TRANSCRIPT="$demo/D10.transcript" "${no_summary[@]}" \
  "$kzsim_run" "$kz_touchd" C1F5D,2 "$demo/D10.mtprops" "$demo/syscfg.img"
show "$kzsim_summary" "$demo/D10.transcript"

section "kz-touchd: single-blob firmware from the list (the missing D10-old is passed over)"
show_sim env KZSIM_SUMMARY=- "$kzsim_run" "$kz_touchd" "$demo/firmware.list" "$demo/syscfg.img"

section "kz-touchd: identification fails twice, the third attempt works"
show_sim env KZSIM_STATUS=5,5,0 KZSIM_SUMMARY=- \
  "$kzsim_run" "$kz_touchd" C1F5D,2 "$demo/D10.mtprops" "$demo/syscfg.img"

section "kz-touchd: firmware without that personality"
show "$kz_touchd" C1F5D,9 "$demo/D10.mtprops" "$demo/syscfg.img"

section "kz-touchd: without the simulated device (this machine has no /dev/kz-touch)"
show "$kz_touchd" C1F5D,2 "$demo/D10.mtprops" "$demo/syscfg.img"

section "kz-touchd-check: what the daemon would send, without the device"
show "$kz_touchd_check" C1F5D,2 "$demo/D10.mtprops" "$demo/syscfg.img"

section "kz-touchd-check: the firmware list, line by line"
show "$kz_touchd_check" "$demo/firmware.list" "$demo/syscfg.img"
