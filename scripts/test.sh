#!/usr/bin/env bash
# Builds every configuration and runs the whole test suite in each:
#   dev   host build, warnings as errors
#   asan  host build under AddressSanitizer + UndefinedBehaviorSanitizer
# Stops at the first failure. Give preset names to run only those.
set -euo pipefail
cd "$(dirname "$0")/.."

"scripts/setup.sh"

presets=("$@")
((${#presets[@]})) || presets=(dev asan)

jobs=$(nproc)
for preset in "${presets[@]}"; do
  start=$SECONDS
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs"
  echo "=== $preset: done in $((SECONDS - start)) s"
done
