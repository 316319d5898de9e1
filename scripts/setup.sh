#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages, when
# something is missing. Safe to run again: it does nothing when all is there.
set -euo pipefail

packages=(g++ cmake make pkg-config libgtest-dev libmxml-dev)
# Extra package groups, asked for by the scripts that need them.
for extra in "$@"; do
  case "$extra" in
    bench) packages+=(hyperfine time) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *) echo "setup.sh: unknown package group '$extra'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
