#!/usr/bin/env bash
# Makes the Debian packages: kz-bringup for the device (arm64, from the
# fully static build) and, for a PC, kz-bringup and kz-bringup-tools (from
# the dev build). Builds what is missing first. The packages land in
# build-arm64-static/packages/ and build/packages/.
# Give preset names to make only those packages (dev, arm64-static).
# The same commit gives the same packages, byte for byte: their archives
# carry the commit's time (SOURCE_DATE_EPOCH, when set, wins; see
# packaging/source_date.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
((${#presets[@]})) || presets=(dev arm64-static)
groups=(package)
[[ " ${presets[*]} " == *" arm64"* ]] && groups+=(arm64)
scripts/setup.sh "${groups[@]}"

for preset in "${presets[@]}"; do
  dir=$(cmake --preset "$preset" | sed -n 's/^-- Build files have been written to: //p')
  cmake --build --preset "$preset" -j "$(nproc)"
  rm -rf "$dir/packages"
  (cd "$dir" && cpack -G DEB >/dev/null)
  ls "$dir"/packages/*.deb
done
