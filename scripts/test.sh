#!/usr/bin/env bash
# Builds every configuration and runs the whole test suite in each:
#   dev           host build, warnings as errors; then the static checks
#                 of the shipped code (scripts/tidy.sh) and the layout of
#                 all the C++ code (scripts/format.sh --check)
#   asan          host build under AddressSanitizer + UndefinedBehaviorSanitizer
#   coverage      host build (clang) with source-based coverage of the
#                 shipped code; the whole suite once, then the line and
#                 branch coverage it reaches, per file (scripts/coverage.sh,
#                 which fails on no figure)
#   arm64         ARM64 cross build, every test under qemu user emulation
#   arm64-static  ARM64 cross build of the fully static programs for the
#                 device, with the checks that need no simulated device
#   package       the Debian packages from the dev and arm64-static builds,
#                 checked (testing/packages/check.sh): lintian, contents,
#                 the unit's sandbox, the generator, the device programs
#                 under qemu, the host packages installed and used
#   vm            the emulated ARM64 machine (vm/): boots it with the arm64
#                 package installed and the stand-in touch driver in its
#                 kernel, once per scenario (needs the dev build and the
#                 arm64-static package, made here)
#   fuzz          the libFuzzer targets (clang), each run on its committed
#                 corpus, seeds and regression inputs and then for 20000
#                 fixed mutations; then the coverage those inputs reach in
#                 the parsers, per file (fuzz/coverage.sh, which fails on no
#                 figure)
# Stops at the first failure. Give stage names to run only those.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
((${#presets[@]})) || presets=(dev asan coverage arm64 arm64-static package vm fuzz)

groups=()
for preset in "${presets[@]}"; do
  case "$preset" in
    dev | coverage | arm64*) [[ " ${groups[*]} " == *" hardening "* ]] || groups+=(hardening) ;;
  esac
  case "$preset" in
    dev) groups+=(checks) ;;
  esac
  case "$preset" in
    arm64*) [[ " ${groups[*]} " == *" arm64 "* ]] || groups+=(arm64) ;;
    fuzz) groups+=(fuzz) ;;
    coverage) groups+=(coverage) ;;
    package) groups+=(package arm64) ;;
    vm) groups+=(vm) ;;
  esac
done
"scripts/setup.sh" "${groups[@]}"

jobs=$(nproc)
for preset in "${presets[@]}"; do
  start=$SECONDS
  if [ "$preset" = package ]; then
    echo "=== package: make and check the packages"
    scripts/package.sh dev arm64-static
    testing/packages/check.sh build build-arm64-static
    echo "=== package: done in $((SECONDS - start)) s"
    continue
  fi
  if [ "$preset" = coverage ]; then
    echo "=== coverage: build, the whole suite, and what it reaches"
    scripts/coverage.sh
    echo "=== coverage: done in $((SECONDS - start)) s"
    continue
  fi
  if [ "$preset" = vm ]; then
    echo "=== vm: the programs and the package it boots with"
    cmake --preset dev >/dev/null
    cmake --build --preset dev -j "$jobs" --target kz-touchd patchsel kzsim \
      make-mtprops make-syscfg make-hcd-pack
    scripts/package.sh arm64-static
    built=$SECONDS
    echo "=== vm: scenarios"
    vm/run-scenarios.sh
    echo "=== vm: done in $((SECONDS - start)) s (build $((built - start)) s, machine and scenarios $((SECONDS - built)) s)"
    continue
  fi
  echo "=== $preset: configure and build"
  dir=$(cmake --preset "$preset" | sed -n 's/^-- Build files have been written to: //p')
  cmake --build --preset "$preset" -j "$jobs"
  built=$SECONDS
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs"
  [ "$preset" != fuzz ] || fuzz/coverage.sh
  if [ "$preset" = dev ]; then
    checked=$SECONDS
    echo "=== dev: static checks and layout"
    scripts/tidy.sh
    scripts/format.sh --check
    echo "=== dev: checks done in $((SECONDS - checked)) s"
  fi
  # A static build checks the size of each stripped program: show it.
  grep -h "bytes stripped" "$dir/Testing/Temporary/LastTest.log" 2>/dev/null || true
  echo "=== $preset: done in $((SECONDS - start)) s (build $((built - start)) s, test $((SECONDS - built)) s)"
done
