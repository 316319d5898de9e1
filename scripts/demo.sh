#!/usr/bin/env bash
# The main job on sample data, from a fresh machine: installs what is
# missing, builds the programs (dev preset) and runs each of them on
# generated sample input, showing what they print.
set -euo pipefail
cd "$(dirname "$0")/.."

section() { printf '\n=== %s\n' "$*"; }
# Shows a command, runs it, and shows its exit status.
show() {
  printf '$ %s\n' "$*"
  local status=0
  "$@" || status=$?
  printf '[exit status %d]\n' "$status"
}

section "setup: install missing packages"
scripts/setup.sh

section "build (dev preset)"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" --target patchsel make-hcd-pack

demo=build/demo
mkdir -p "$demo"

# ---------------------------------------------------------------------------
# patchsel: list the images of an HCD pack, then select one.

section "patchsel: generate a sample pack"
build/tools/patchsel/make-hcd-pack tools/patchsel/samples/demo-pack.txt "$demo/sample.hcd"

section "patchsel: list mode"
show build/patchsel "$demo/sample.hcd"

section "patchsel: selection mode"
# Chip 4345 revision C0 (OTP chip string), module kestrel, vendor code from
# the NVRAM string's V field (m: MUR). The name is printed without a line end.
# A caller captures it as the firmware's file name.
rm -f "$demo/selected.hcd"
printf '$ name=$(build/patchsel %s C-4345_s-C0 kestrel V-m3_M-1 %s)\n' "$demo/sample.hcd" "$demo/selected.hcd"
name=$(build/patchsel "$demo/sample.hcd" C-4345_s-C0 kestrel V-m3_M-1 "$demo/selected.hcd")
printf '[exit status 0] name="%s"; %s holds %s bytes\n' "$name" "$demo/selected.hcd" "$(stat -c %s "$demo/selected.hcd")"

section "patchsel: selection mode, no image for that module"
show build/patchsel "$demo/sample.hcd" C-4350_s-C0 heron V-t "$demo/none.hcd"

# ---------------------------------------------------------------------------
# kz-touchd: (to come) the daemon against the simulated device.
