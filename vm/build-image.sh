#!/usr/bin/env bash
# Builds the emulated ARM64 test machine and caches it outside the clone,
# in ${XDG_CACHE_HOME:-~/.cache}/kz-vm/KEY, KEY being a hash of the root file
# system's package list, the kernel's version and this script. Prints that
# folder on the last line of its output; a second run finds it and returns
# at once.
#
# What it holds, all from Debian's packages through the machine's own apt
# configuration:
#   rootfs/      an arm64 root file system (mmdebstrap, minbase, systemd
#                and udev), with the kernel's virtio and ext4 modules
#   vmlinuz      Debian's arm64 kernel
#   initrd.img   a small busybox initrd that loads the virtio and ext4
#                modules and mounts the first disk that holds a root file
#                system (making one with initramfs-tools under user
#                emulation takes over a quarter of an hour)
#   headers/     the kernel's headers with their build tools for this
#                machine, to build out-of-tree modules (vm/module/)
#   release      the kernel release (uname -r in the machine)
#
# The kernel and header packages are unpacked with dpkg-deb, never
# installed: installing linux-headers-*:arm64 here would replace the
# machine's own compilers.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The root file system's packages (mmdebstrap --include).
packages=(systemd-sysv udev kmod)
# Kernel modules the initrd loads (with what they depend on), in order.
initrd_modules=(virtio_mmio virtio_blk crc32c_generic ext4)

log() { printf 'build-image: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

# The kernel: the release that Debian's arm64 kernel metapackage points
# at, or else the newest release of its series that has both an image and
# headers. Sets release, kernel_version, suite, key and cache.
has_package() { apt-cache show --no-all-versions "$1" >/dev/null 2>&1; }
resolve() {
  local meta_release series image candidate
  meta_release=$(apt-cache depends linux-image-arm64:arm64 2>/dev/null |
    sed -n 's/^ *Depends: linux-image-\(.*-arm64\)\(:arm64\)\?$/\1/p' | head -n 1)
  [ -n "$meta_release" ] ||
    die "apt knows no linux-image-arm64:arm64 (run apt-get update, and scripts/setup.sh vm)"
  release=$meta_release
  if ! has_package "linux-headers-$release:arm64"; then
    series=${meta_release%-*-arm64}
    release=""
    while read -r image; do
      candidate=${image#linux-image-}
      if has_package "linux-headers-$candidate:arm64"; then release=$candidate; break; fi
    done < <(apt-cache pkgnames "linux-image-$series-" | grep -E -- '-[0-9]+-arm64$' | sort -V -r)
    [ -n "$release" ] || die "no release of linux-image-$series-*-arm64 has its headers"
  fi
  kernel_version=$(apt-cache show --no-all-versions "linux-image-$release:arm64" |
    sed -n 's/^Version: //p')
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$suite" ] || die "/etc/os-release names no release (VERSION_CODENAME)"
  key=$( { printf '%s\n' "$suite" "${packages[@]}" "${initrd_modules[@]}" \
             "$release" "$kernel_version"; cat "$0"; } | sha256sum | cut -c1-16)
  cache=$cache_root/$key
}
cached() {
  [ -e "$cache/complete" ] || return 1
  log "cached: $cache (kernel $release $kernel_version)"
  echo "$cache"
}

cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/kz-vm
resolve
cached && exit 0
# A build downloads: from the archive as it is now.
apt-get update -qq >&2
resolve
cached && exit 0

log "building $cache: $suite arm64, kernel $release $kernel_version"
mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$SECONDS

# --- packages of the kernel and the initrd's busybox ----------------------
mkdir -p "$work/debs"
# The headers' own packages: the common part (architecture all) and the
# build tools, for this machine's architecture since they run here.
common=linux-headers-${release%-arm64}-common
kbuild=$(apt-cache depends "linux-headers-$release:arm64" |
  sed -n 's/^ *Depends: \(linux-kbuild-[^:]*\)\(:arm64\)\?$/\1/p' | head -n 1)
[ -n "$kbuild" ] || die "linux-headers-$release:arm64 names no linux-kbuild package"
download() {
  (cd "$work/debs" && apt-get download -q "$@" 2>&1) |
    { grep -v '^W: Download is performed unsandboxed' || true; } >&2
}
debs=("linux-image-$release:arm64" "linux-headers-$release:arm64" "$common" "$kbuild"
      busybox-static:arm64)
download "${debs[@]}"
for deb in "$work/debs"/linux-*.deb; do
  case "$deb" in
    */linux-image-*) dpkg-deb -x "$deb" "$work/kernel" ;;
    *) dpkg-deb -x "$deb" "$work/headers" ;;
  esac
done
dpkg-deb -x "$work"/debs/busybox-static_*.deb "$work/busybox"

moddir=$work/kernel/lib/modules/$release
[ -d "$moddir" ] || die "the kernel package has no lib/modules/$release"

# The headers' Makefile includes the common part by its installed path.
hdir=$work/headers/usr/src/linux-headers-$release
sed -i "s|^include /usr/src/|include $cache/headers/usr/src/|" "$hdir/Makefile"
grep -q "^include $cache/" "$hdir/Makefile" || die "unexpected $hdir/Makefile"

# --- the modules the root disk needs, in load order -------------------------
# A module's dependencies are in its .modinfo ("depends=a,b").
module_path() {
  local path
  path=$(find "$moddir/kernel" -name "$1.ko" -o -name "${1//_/-}.ko" | head -n 1)
  [ -n "$path" ] || die "no module $1 in the kernel package"
  echo "$path"
}
ordered=()
add_module() {
  local name=$1 path deps dep m
  for m in "${ordered[@]}"; do [ "$(basename "$m" .ko)" = "$name" ] && return 0; done
  path=$(module_path "$name")
  deps=$(tr '\0' '\n' <"$path" | sed -n 's/^depends=//p' | head -n 1)
  for dep in ${deps//,/ }; do add_module "$dep"; done
  for m in "${ordered[@]}"; do [ "$m" = "$path" ] && return 0; done
  ordered+=("$path")
}
for m in "${initrd_modules[@]}"; do add_module "$m"; done
log "initrd modules: $(for m in "${ordered[@]}"; do basename "$m" .ko; done | tr '\n' ' ')"

# --- initrd ---------------------------------------------------------------
initrd=$work/initrd
mkdir -p "$initrd"/{bin,dev,proc,sys,newroot,modules}
cp "$work/busybox/bin/busybox" "$initrd/bin/busybox"
for applet in sh mount umount insmod sleep switch_root cat echo; do
  ln -s busybox "$initrd/bin/$applet"
done
: >"$initrd/modules/order"
for m in "${ordered[@]}"; do
  cp "$m" "$initrd/modules/"
  basename "$m" >>"$initrd/modules/order"
done
cat >"$initrd/init" <<'INIT'
#!/bin/sh
# Loads the disk modules and boots the first virtio disk that holds a root
# file system (/sbin/init).
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r m; do insmod "/modules/$m" || echo "initrd: cannot load $m"; done </modules/order
tries=0
while :; do
  for disk in /dev/vd?; do
    [ -b "$disk" ] || continue
    if mount -t ext4 -o rw "$disk" /newroot 2>/dev/null; then
      # /sbin/init is a link to an absolute path, for the root it is in.
      if [ -L /newroot/sbin/init ] || [ -x /newroot/sbin/init ]; then break 2; fi
      umount /newroot
    fi
  done
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ]; then
    echo "initrd: no disk with a root file system"
    echo o >/proc/sysrq-trigger
  fi
  sleep 0.1
done
umount /proc /sys
mount --move /dev /newroot/dev
exec switch_root /newroot /sbin/init
INIT
chmod 755 "$initrd/init"
(cd "$initrd" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.img"

# --- root file system -----------------------------------------------------
# The machine's own apt sources, as they are.
sources=()
[ -s /etc/apt/sources.list ] && sources+=(/etc/apt/sources.list)
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$f" ] && sources+=("$f")
done
((${#sources[@]})) || die "no apt sources in /etc/apt"
# And its proxy settings, if any: mmdebstrap runs apt with a configuration
# of its own.
aptopts=()
while read -r option; do
  aptopts+=(--aptopt="$option")
done < <(apt-config dump | grep -E '^Acquire::[a-z]+::Proxy' || true)
include=$(IFS=,; echo "${packages[*]}")
log "root file system: mmdebstrap $suite arm64 --include=$include"
mmdebstrap --quiet --mode=root --format=directory --variant=minbase --architectures=arm64 \
  --include="$include" "${aptopts[@]}" \
  --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --dpkgopt='path-exclude=/usr/share/info/*' \
  "$suite" "$work/rootfs" "${sources[@]}" >&2
root=$work/rootfs
# The kernel's module tree, with only the modules the initrd loads (the
# scenarios add the stand-in driver and run depmod).
mkdir -p "$root/lib/modules/$release/kernel"
cp "$moddir"/modules.order "$moddir"/modules.builtin "$moddir"/modules.builtin.modinfo \
  "$root/lib/modules/$release/"
for m in "${ordered[@]}"; do
  rel=${m#"$moddir/"}
  mkdir -p "$root/lib/modules/$release/$(dirname "$rel")"
  cp "$m" "$root/lib/modules/$release/$rel"
done
echo kz-vm >"$root/etc/hostname"
: >"$root/etc/fstab"
# A fixed identity: no first-boot questions on the console.
echo 4b5a2d766d00000000000000000000a1 >"$root/etc/machine-id"
chroot "$root" passwd -qd root >/dev/null
chroot "$root" systemctl mask -q systemd-firstboot.service apt-daily.timer \
  apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer 2>/dev/null || true
rm -f "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*_Packages

# --- into the cache ---------------------------------------------------------
mkdir -p "$cache"
rm -rf "${cache:?}"/*
mv "$work/rootfs" "$cache/rootfs"
mv "$work/headers" "$cache/headers"
cp "$work/kernel/boot/vmlinuz-$release" "$cache/vmlinuz"
mv "$work/initrd.img" "$cache/initrd.img"
echo "$release" >"$cache/release"
printf 'suite=%s\nkernel=%s %s\npackages=%s\n' "$suite" "$release" "$kernel_version" \
  "${packages[*]}" >"$cache/description"
touch "$cache/complete"
# Machines of older keys (older script, kernel or packages): keep the one
# before this, for a clone at another version of this script.
ls -dt "$cache_root"/*/ | tail -n +3 | xargs -r rm -rf
log "built in $((SECONDS - start)) s: $(du -sh "$cache" | cut -f1)"
echo "$cache"
