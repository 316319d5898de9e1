#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages, when
# something is missing. Safe to run again: it does nothing when all is there.
set -euo pipefail

packages=(g++ cmake make pkg-config libgtest-dev libmxml-dev)
arm64=0
# Extra package groups, asked for by the scripts that need them.
#   bench  the benchmark tools
#   hardening  hardening-check (devscripts), which the checks of the built
#          programs' hardening run when it is there
#   checks clang-format and clang-tidy (14, Debian 12's), for
#          scripts/format.sh and scripts/tidy.sh
#   fuzz   clang and its runtime, for the libFuzzer targets (fuzz preset),
#          and llvm-profdata and llvm-cov, for what they reach (fuzz/coverage.sh)
#   coverage  clang, its runtime, llvm-profdata and llvm-cov, for the test
#          suite's coverage of the shipped code (scripts/coverage.sh)
#   package  making and checking the packages and manual pages: lintian,
#          mandoc, hardening-check (devscripts), systemd-analyze
#   arm64  the cross build for the device and its tests under qemu: Debian's
#          cross compiler, the ARM64 libraries through multiarch, qemu user
#          emulation, and binfmt_misc set up so that ARM64 programs start
#   vm     the emulated ARM64 machine (vm/): everything of arm64, qemu's
#          system emulator, mmdebstrap for its root file system, and the
#          tools that build its disks and initrd and the stand-in module
for extra in "$@"; do
  case "$extra" in
    bench) packages+=(hyperfine time) ;;
    hardening) packages+=(devscripts) ;;
    checks) packages+=(clang-format-14 clang-tidy-14) ;;
    fuzz | coverage) packages+=(clang libclang-rt-14-dev llvm-14) ;;
    package) packages+=(dpkg-dev fakeroot lintian mandoc devscripts systemd file) ;;
    arm64)
      arm64=1
      packages+=(g++-aarch64-linux-gnu qemu-user-static binfmt-support
                 libc6:arm64 libstdc++6:arm64 libmxml-dev:arm64 libgtest-dev:arm64) ;;
    vm)
      arm64=1
      packages+=(g++-aarch64-linux-gnu qemu-user-static binfmt-support
                 libc6:arm64 libstdc++6:arm64 libmxml-dev:arm64 libgtest-dev:arm64
                 qemu-system-arm mmdebstrap arch-test cpio fdisk e2fsprogs make) ;;
    *) echo "setup.sh: unknown package group '$extra'" >&2; exit 2 ;;
  esac
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

if ((arm64)) && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "setup: adding the arm64 architecture to dpkg"
  $sudo dpkg --add-architecture arm64
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Tests start ARM64 programs themselves (the program under test, the
# simulated device preloaded into it), so the kernel must hand them to qemu.
# Without an init system nothing registers the format: do it here.
if ((arm64)); then
  binfmt=/proc/sys/fs/binfmt_misc
  if ! grep -qx enabled "$binfmt/qemu-aarch64" 2>/dev/null; then
    echo "setup: registering qemu-aarch64 with binfmt_misc"
    mountpoint -q "$binfmt" || $sudo mount -t binfmt_misc binfmt_misc "$binfmt" || true
    [ -e /var/lib/binfmts/qemu-aarch64 ] || $sudo update-binfmts --import qemu-aarch64 || true
    $sudo update-binfmts --enable qemu-aarch64 || true
  fi
  if ! grep -qx enabled "$binfmt/qemu-aarch64" 2>/dev/null; then
    echo "setup: ARM64 programs cannot be started here: qemu-aarch64 is not registered" \
         "with binfmt_misc ($binfmt), which needs root" >&2
    exit 1
  fi
fi
