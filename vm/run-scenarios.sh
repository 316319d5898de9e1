#!/usr/bin/env bash
# Boots the emulated ARM64 machine once per scenario, with the device
# package installed by dpkg, and reads each boot's result line.
#
#   vm/run-scenarios.sh [--console] [--deb FILE] [--out DIR] [SCENARIO...]
#
# Scenarios (all by default):
#   boot         the stand-in driver loads at boot, its device starts
#                kz-touchd.service, which becomes active with the controller
#                handed off; the stand-in's transcript equals, exchange by
#                exchange, what the simulated device records for the same
#                firmware, calibration and controller; the unit's status
#                text names the list's pair, the check's totals and the
#                identity the stand-in driver was given
#   no-identity  the controller never identifies: the unit ends failed after
#                the four attempts, the daemon's message in the journal, no
#                restart; the transcript equals the simulated device's; the
#                status text systemd keeps names the failure
#   controllers  the stand-in driver loaded again and again in one boot, with
#                a table of controllers (statuses and identities per
#                attempt, faults): each time the unit ends as the daemon
#                did under the simulated device, with the same transcript,
#                and a status text that tells what runs (or, where the
#                driver gave an error, the failed step and the error)
#   patchsel     patchsel from the package selects an image from a generated
#                pack, as a boot script would
#   settings     a table of settings files as integrators write them, each
#                read by systemd after a daemon-reload and a restart: the
#                daemon runs with the SysCfg path that the generator's
#                drop-in waits for and allows, and the unit ends active (or
#                failed, with the daemon's message, for values that cannot
#                be used)
#   syscfg-misnamed
#                the SysCfg partition named wrongly: the boot reaches
#                graphical.target within the generator's short wait, the
#                journal names the device, the unit is not started or
#                restarted
#   resident     the daemon brought up with firmware of 16 MiB of images, then
#                1 MiB and 64 KiB: once it sleeps, resident, its VmRSS
#                (/proc/MAINPID/status) is within a bound that does not
#                grow with the firmware
#   firmware     a firmware update (a new file and a restart: the old daemon
#                ends on SIGTERM, the controller is brought up again as the
#                simulated device was), systemctl stop (the device released,
#                the unit inactive), then a firmware list naming a missing
#                file and a file that does not build: the unit fails with
#                the daemon's messages, at error priority in the journal
#
# --deb FILE   the arm64 package (default: the newest kz-bringup_*_arm64.deb
#              in build-arm64-static/packages, from scripts/package.sh)
# --console    show each machine's console as it runs
# --out DIR    where each scenario's console log, disks' contents and
#              transcripts go (default build/vm)
#
# Needs the dev build (the generators, kz-touchd and the simulated device)
# and the machine from vm/build-image.sh (built here when missing). Exits 1
# when a scenario fails; every scenario runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

deb=""
console=0
outdir=$top/build/vm
scenarios=()
while (($#)); do
  case "$1" in
    --deb) deb=$2; shift 2 ;;
    --console) console=1; shift ;;
    --out) outdir=$2; shift 2 ;;
    -*) echo "run-scenarios: unknown option $1" >&2; exit 2 ;;
    *) scenarios+=("$1"); shift ;;
  esac
done
all_scenarios=(boot no-identity controllers patchsel settings syscfg-misnamed firmware resident)
((${#scenarios[@]})) || scenarios=("${all_scenarios[@]}")

# Hard limit of one boot, in seconds, and the machine's size.
boot_limit=300
memory=1024
cpus=2

log() { printf 'run-scenarios: %s\n' "$*" >&2; }
die() { log "$*"; exit 2; }

if [ -z "$deb" ]; then
  deb=$(ls -t "$top"/build-arm64-static/packages/kz-bringup_*_arm64.deb 2>/dev/null | head -n 1 || true)
  [ -n "$deb" ] || die "no build-arm64-static/packages/kz-bringup_*_arm64.deb (scripts/package.sh arm64-static), or give --deb"
fi
[ -f "$deb" ] || die "no package $deb"
deb=$(realpath "$deb")
dev=$top/build
for tool in samples/make-mtprops samples/make-syscfg samples/make-hcd-pack kz-touchd patchsel \
            sim/kzsim-run; do
  [ -x "$dev/$tool" ] || die "no $dev/$tool: build the dev preset first"
done

image=$("$here/build-image.sh" | tail -n 1)
release=$(cat "$image/release")

mkdir -p "$outdir"
outdir=$(realpath "$outdir")
work=$(mktemp -d "$outdir/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# --- the stand-in driver, built against the machine's kernel ----------------
log "building the stand-in driver for $release"
cp "$here/module/Kbuild" "$here/module/kz_touch.c" "$work/"
make -s -C "$image/headers/usr/src/linux-headers-$release" M="$work" ARCH=arm64 \
  CROSS_COMPILE=aarch64-linux-gnu- modules >"$work/module-build.log" 2>&1 ||
  { cat "$work/module-build.log" >&2; die "the stand-in driver does not build"; }
if grep -q 'warning:' "$work/module-build.log"; then
  cat "$work/module-build.log" >&2
  die "the stand-in driver builds with warnings"
fi

# --- the scenarios' data, made by the project's generators -----------------
data=$work/data
mkdir -p "$data"
"$dev/samples/make-mtprops" --personality C1F5D,2 --image 40000 --image 3000 --sample-config \
  "$data/D10.mtprops" >/dev/null
"$dev/samples/make-mtprops" --personality C1F5D,1 --single-blob --image 20000 \
  "$data/D11.mtprops" >/dev/null
"$dev/samples/make-syscfg" --jumbo MtCl=ramp:600 --jumbo PxCl=ramp:40 "$data/syscfg.img" >/dev/null
"$dev/samples/make-hcd-pack" "$top/samples/demo-pack.txt" "$data/sample.hcd" >/dev/null

# The second disk, as on a board: a GPT partition named SysCfg holding the
# SysCfg image, the partition's space past the image left zero.
part_mib=$(( ($(stat -c %s "$data/syscfg.img") + 1048575) / 1048576 ))
truncate -s $(( (part_mib + 2) * 1048576 )) "$data/syscfg-disk.img"
printf 'label: gpt\nstart=2048, size=%d, name="SysCfg"\n' $((part_mib * 2048)) |
  sfdisk --quiet "$data/syscfg-disk.img"
dd if="$data/syscfg.img" of="$data/syscfg-disk.img" bs=512 seek=2048 conv=notrunc status=none
# What the daemon reads through /dev/disk/by-partlabel/SysCfg.
dd if="$data/syscfg-disk.img" of="$data/syscfg-partition.img" bs=512 skip=2048 \
  count=$((part_mib * 2048)) status=none

firmware_dir=/lib/firmware/kz-touch
write_list() {  # write_list DIR: the firmware list with the files in DIR
  printf '# personality  firmware\nC1F5D,2 %s/D10.mtprops\nC1F5D,1 %s/D11.mtprops\n' "$1" "$1"
}
write_list "$data" >"$data/host-firmware.list"
write_list "$firmware_dir" >"$data/firmware.list"

# The firmware scenario's files: an update of D10.mtprops, a file that does
# not build, and lists naming those or a missing file.
mkdir -p "$data/update"
"$dev/samples/make-mtprops" --personality C1F5D,2 --image 30000 --image 5000 --sample-config \
  "$data/update/D10.mtprops" >/dev/null
cp "$data/D11.mtprops" "$data/update/"
write_list "$data/update" >"$data/update-firmware.list"
head -c 3000 "$data/D10.mtprops" >"$data/broken.mtprops"
for name in missing broken; do
  printf 'C1F5D,2 %s/%s.mtprops\n' "$data" "$name" >"$data/$name-host-firmware.list"
  printf 'C1F5D,2 %s/%s.mtprops\n' "$firmware_dir" "$name" >"$data/$name-firmware.list"
done

# The resident scenario's firmware: eight images of 2 MiB, 128 KiB and
# 8 KiB (16 MiB, 1 MiB and 64 KiB in all), in the array layout; a list for
# each. The resident daemon's VmRSS, in KiB, may be at most this with any of
# them. Measured: 812, 796 and 796 KiB; a daemon that kept what the
# bring-up allocated held 17,160, 1,872 and 896 KiB.
resident_sizes=(16M 1M 64k)
resident_bound_kib=1536
make_resident_firmware() {
  local size image
  for size in "${resident_sizes[@]}"; do
    case $size in 16M) image=2M ;; 1M) image=128k ;; 64k) image=8k ;; esac
    "$dev/samples/make-mtprops" --personality C1F5D,2 $(printf -- '--image %s ' $image $image \
      $image $image $image $image $image $image) --sample-config "$data/R$size.mtprops" >/dev/null
    printf 'C1F5D,2 %s/R%s.mtprops\n' "$firmware_dir" "$size" >"$data/resident-$size.list"
  done
}

# The settings scenario's table: a name, how the unit ends (active,
# failed: the daemon's message; resources: systemd's), the SysCfg path the
# daemon must get, and the settings file (printf %b; "(missing)": none).
label=/dev/disk/by-partlabel/SysCfg
list_line='KZ_TOUCHD_FIRMWARE_LIST=/etc/kz-touchd/firmware.list\n'
settings_cases=(
  "blanks|active|$label|${list_line} \tKZ_TOUCHD_SYSCFG \t=  $label \t\n"
  "crlf|active|$label|KZ_TOUCHD_FIRMWARE_LIST=/etc/kz-touchd/firmware.list\r\nKZ_TOUCHD_SYSCFG=$label \r\n"
  "quotes-blanks-outside|active|$label|${list_line}KZ_TOUCHD_SYSCFG = \"$label\" \n"
  "quotes-blanks-inside|failed| $label |${list_line}KZ_TOUCHD_SYSCFG=\" $label \"\n"
  "comment-after-value|failed|$label # the eMMC|${list_line}KZ_TOUCHD_SYSCFG=$label # the eMMC\n"
  "continuation-another-name|active|/dev/disk/by-id/virtio-kzsyscfg-part1|${list_line}KZ_TOUCHD_SYSCFG=/dev/disk/by-id/\\\\\nvirtio-kzsyscfg-part1\n"
  "unusable-value|failed|/dev/../dev/vdb1|${list_line}KZ_TOUCHD_SYSCFG=/dev/../dev/vdb1\n"
  "missing-file|resources|(none)|(missing)"
)

patchsel_args=(/usr/share/kz-vm/sample.hcd C-4345_s-C0 kestrel V-m3_M-1)

# The controller of each boot: settings of the simulated device
# (KZSIM_NAME=value), given to the stand-in driver as module parameters of
# the same names in lower case, and the simulated device's exit status with
# them (86: the daemon went resident; 1: it gave up).
controller_settings() {
  case "$1" in
    no-identity) echo "STATUS=3" ;;
    *) ;;
  esac
}
controller_status() {
  case "$1" in
    no-identity) echo 1 ;;
    *) echo 86 ;;
  esac
}

# The controllers scenario: the stand-in driver loaded again with each of
# these in turn, in one boot. A name, then the settings.
controller_cases=(
  "retry STATUS=5,5,0"
  "short-identity IDENTITY_LENGTH=5"
  "identity-per-attempt IDENTITY=4B:5A:2D:54;4B5A2D544F554348112233445566778899 STATUS=3,0"
  "short-write FAIL=write:5:short"
  "read-error FAIL=read:3:EIO"
  "short-request FAIL=SET_CS:3:short"
  "boot-irq-timeout FAIL=WAIT_BOOT_IRQ:1:ETIMEDOUT"
  "open-fails STATUS=3 FAIL=WAIT_BOOT_IRQ:1,open:2+:ENOENT"
  "device-info-fails FAIL=SET_DEVICE_INFO:1"
)

# What systemd keeps of the daemon's last notice after a case that fails
# with an error of the driver's own (not a short transfer, whose message
# reads an older error): "STATUSERRNO STATUSTEXT".
controller_failure_status() {
  case "$1" in
    read-error) echo "5 attempt 1 of 4: failed resetting or downloading" ;;
    open-fails) echo "2 attempt 2 of 4: failed opening /dev/kz-touch" ;;
    *) ;;
  esac
}

module_options() {  # module_options NAME=value...: name=value...
  local s
  for s in "$@"; do printf ' %s=%s' "$(tr 'A-Z' 'a-z' <<<"${s%%=*}")" "${s#*=}"; done
}

# Runs the host's kz-touchd under the simulated device with these settings
# on the scenario's data: simulate NAME DIR SETTING...; prints its status.
# The firmware list is $sim_list, by default the host's copy of the
# machine's.
simulate() {
  local name=$1 dir=$2 status=0
  shift 2
  env $(for s in "$@"; do echo "KZSIM_$s"; done) KZSIM_TRANSCRIPT="$dir/$name.sim.transcript" \
    "$dev/sim/kzsim-run" "$dev/kz-touchd" "${sim_list:-$data/host-firmware.list}" \
    "$data/syscfg-partition.img" >"$dir/$name.sim.output" 2>&1 || status=$?
  echo "$status"
}

# --- one scenario ---------------------------------------------------------
run_scenario() {
  local scenario=$1 dir=$outdir/$1 root settings
  rm -rf "$dir"
  mkdir -p "$dir"
  root=$work/root-$scenario
  log "$scenario: preparing the machine"
  cp -a "$image/rootfs" "$root"

  # The package, installed with dpkg: its scripts run (under qemu user
  # emulation, in a chroot).
  cp "$deb" "$root/tmp/"
  chroot "$root" dpkg -i "/tmp/$(basename "$deb")" >"$dir/dpkg.log" 2>&1 ||
    { cat "$dir/dpkg.log" >&2; return 1; }
  rm -f "$root/tmp/$(basename "$deb")"

  # The board's settings: SysCfg on the partition of that name.
  mkdir -p "$root/etc/kz-touchd" "$root$firmware_dir" "$root/usr/share/kz-vm" "$root/etc/kz-vm"
  local syscfg_label=SysCfg
  [ "$scenario" != syscfg-misnamed ] || syscfg_label=SysCfgX
  cat >"$root/etc/default/kz-touchd" <<SETTINGS
# Set by vm/run-scenarios.sh for the test machine.
KZ_TOUCHD_FIRMWARE_LIST=/etc/kz-touchd/firmware.list
KZ_TOUCHD_SYSCFG=/dev/disk/by-partlabel/$syscfg_label
SETTINGS
  cp "$data/firmware.list" "$root/etc/kz-touchd/firmware.list"
  cp "$data/D10.mtprops" "$data/D11.mtprops" "$root$firmware_dir/"
  cp "$data/sample.hcd" "$root/usr/share/kz-vm/"

  # The stand-in driver, loaded at boot with the scenario's controller.
  settings=$(controller_settings "$scenario")
  mkdir -p "$root/lib/modules/$release/extra"
  cp "$work/kz_touch.ko" "$root/lib/modules/$release/extra/"
  chroot "$root" depmod -a "$release"
  case "$scenario" in
    boot | no-identity | settings | syscfg-misnamed | firmware | resident)
      echo kz_touch >"$root/etc/modules-load.d/kz-touch.conf"
      # shellcheck disable=SC2086
      [ -z "$settings" ] ||
        echo "options kz_touch$(module_options $settings)" >"$root/etc/modprobe.d/kz-touch.conf"
      ;;
  esac

  # What the host expects: the simulated device's transcripts.
  echo "$scenario" >"$root/etc/kz-vm/scenario"
  mkdir -p "$root/etc/kz-vm/expected"
  local status expected case_name failure
  case "$scenario" in
    boot | no-identity)
      # shellcheck disable=SC2086
      status=$(simulate "$scenario" "$dir" $settings)
      expected=$(controller_status "$scenario")
      if [ "$status" != "$expected" ]; then
        cat "$dir/$scenario.sim.output" >&2
        log "$scenario: FAILED: under the simulated device kz-touchd ended with $status, not $expected"
        return 1
      fi
      cp "$dir/$scenario.sim.transcript" "$root/etc/kz-vm/expected/$scenario.transcript"
      ;;
    controllers)
      : >"$root/etc/kz-vm/cases"
      local entry
      for entry in "${controller_cases[@]}"; do
        read -r case_name settings <<<"$entry"
        # shellcheck disable=SC2086
        status=$(simulate "$case_name" "$dir" $settings)
        case "$status" in
          86) expected=active ;;
          1) expected=failed ;;
          *)
            cat "$dir/$case_name.sim.output" >&2
            log "$scenario: FAILED: case $case_name: the simulated device ended the run with $status"
            return 1
            ;;
        esac
        cp "$dir/$case_name.sim.transcript" "$root/etc/kz-vm/expected/$case_name.transcript"
        failure=$(controller_failure_status "$case_name")
        [ -z "$failure" ] || echo "$failure" >"$root/etc/kz-vm/expected/$case_name.status"
        # shellcheck disable=SC2086
        echo "$case_name $expected$(module_options $settings)" >>"$root/etc/kz-vm/cases"
      done
      cp "$root/etc/kz-vm/cases" "$dir/cases"
      ;;
    settings)
      printf '%s\n' "${settings_cases[@]}" >"$root/etc/kz-vm/settings-cases"
      ;;
    resident)
      # The boot brings up the largest; the check restarts with the others.
      make_resident_firmware
      local size
      for size in "${resident_sizes[@]}"; do
        cp "$data/R$size.mtprops" "$root$firmware_dir/"
        cp "$data/resident-$size.list" "$root/etc/kz-touchd/"
      done
      cp "$data/resident-${resident_sizes[0]}.list" "$root/etc/kz-touchd/firmware.list"
      echo "${resident_sizes[*]}" >"$root/etc/kz-vm/resident-sizes"
      echo "$resident_bound_kib" >"$root/etc/kz-vm/resident-bound-kib"
      ;;
    firmware)
      # The boot's bring-up, then the update's, as the simulated device
      # records them; the daemon's messages for the lists that fail, with
      # the machine's paths.
      status=$(simulate boot "$dir")
      [ "$status" = 86 ] || { log "$scenario: FAILED: boot under the simulated device: $status"; return 1; }
      status=$(sim_list=$data/update-firmware.list simulate update "$dir")
      [ "$status" = 86 ] || { log "$scenario: FAILED: update under the simulated device: $status"; return 1; }
      cp "$dir/boot.sim.transcript" "$root/etc/kz-vm/expected/boot.transcript"
      cp "$dir/update.sim.transcript" "$root/etc/kz-vm/expected/update.transcript"
      mkdir -p "$root/usr/share/kz-vm/update"
      cp "$data/update/D10.mtprops" "$root/usr/share/kz-vm/update/"
      cp "$data/broken.mtprops" "$root$firmware_dir/"
      for case_name in missing broken; do
        status=$(sim_list=$data/$case_name-host-firmware.list simulate "$case_name" "$dir")
        [ "$status" = 1 ] || { log "$scenario: FAILED: $case_name under the simulated device: $status"; return 1; }
        sed "s|$data/|$firmware_dir/|g" "$dir/$case_name.sim.output" \
          >"$root/etc/kz-vm/expected/$case_name.messages"
        cp "$data/$case_name-firmware.list" "$root/etc/kz-touchd/"
      done
      ;;
  esac
  echo "${patchsel_args[*]}" >"$root/etc/kz-vm/patchsel.args"
  "$dev/patchsel" "$data/sample.hcd" "${patchsel_args[@]:1}" "$work/selected.hcd" \
    >"$root/etc/kz-vm/expected.patchsel-name"
  sha256sum <"$work/selected.hcd" | cut -d' ' -f1 >"$root/etc/kz-vm/expected.patchsel-sha256"

  # The check that runs at boot and powers the machine off.
  install -m 755 "$here/guest/kz-vm-check" "$root/usr/local/sbin/kz-vm-check"
  install -m 644 "$here/guest/kz-vm-check.service" "$root/etc/systemd/system/"
  ln -sf /etc/systemd/system/kz-vm-check.service \
    "$root/etc/systemd/system/multi-user.target.wants/kz-vm-check.service"

  # The disks: the root file system, the SysCfg disk, and an empty one the
  # check writes its findings to.
  local size_mib
  size_mib=$(( $(du -sm "$root" | cut -f1) + 256 ))
  mkfs.ext4 -q -F -L kzroot -d "$root" "$work/root-$scenario.img" "${size_mib}M" >/dev/null
  rm -rf "$root"
  cp "$data/syscfg-disk.img" "$work/syscfg-$scenario.img"
  truncate -s 16M "$work/out-$scenario.img"

  # The scenarios of many cases restart the service again and again.
  local limit=$boot_limit
  case "$scenario" in settings | firmware) limit=$((boot_limit * 2)) ;; esac
  log "$scenario: booting (at most $limit s)"
  local start=$SECONDS qemu_status=0
  local qemu=(qemu-system-aarch64 -M virt -cpu cortex-a57 -smp "$cpus" -m "$memory"
    -display none -monitor none -serial stdio -nic none -no-reboot
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img"
    -append "console=ttyAMA0 panic=-1 loglevel=4"
    -drive "file=$work/root-$scenario.img,format=raw,if=none,id=root"
    -device virtio-blk-device,drive=root,serial=kzroot
    -drive "file=$work/syscfg-$scenario.img,format=raw,if=none,id=syscfg"
    -device virtio-blk-device,drive=syscfg,serial=kzsyscfg
    -drive "file=$work/out-$scenario.img,format=raw,if=none,id=out"
    -device virtio-blk-device,drive=out,serial=kzout)
  echo "${qemu[*]}" >"$dir/qemu-command"
  if ((console)); then
    timeout --kill-after=10 "$limit" "${qemu[@]}" </dev/null | tee "$dir/console.log" ||
      qemu_status=$?
  else
    timeout --kill-after=10 "$limit" "${qemu[@]}" </dev/null >"$dir/console.log" ||
      qemu_status=$?
  fi
  local took=$((SECONDS - start))
  mkdir -p "$dir/machine"
  tar -C "$dir/machine" -xf "$work/out-$scenario.img" 2>/dev/null || true
  rm -f "$work/root-$scenario.img" "$work/syscfg-$scenario.img" "$work/out-$scenario.img"

  # The result line, and the lines of the check before it.
  tr -d '\r' <"$dir/console.log" | grep -a 'KZ-VM' | sed 's/^.*\(KZ-VM\)/\1/' >"$dir/result.txt" || true
  sed 's/^/  /' "$dir/result.txt" >&2
  local result
  result=$(grep -a "^KZ-VM-RESULT $scenario " "$dir/result.txt" | tail -n 1 || true)
  if ((qemu_status == 124 || qemu_status == 137)); then
    log "$scenario: FAILED: no power-off within $limit s (console: $dir/console.log)"
    return 1
  elif [ "$result" = "KZ-VM-RESULT $scenario pass" ]; then
    log "$scenario: passed (boot and check $took s)"
    return 0
  elif [ -z "$result" ]; then
    log "$scenario: FAILED: no result line (qemu status $qemu_status; console: $dir/console.log)"
  else
    log "$scenario: FAILED (console: $dir/console.log, findings: $dir/machine)"
  fi
  return 1
}

passed=0
failed=0
for scenario in "${scenarios[@]}"; do
  case " ${all_scenarios[*]} " in
    *" $scenario "*) ;;
    *) die "unknown scenario $scenario (${all_scenarios[*]})" ;;
  esac
  if run_scenario "$scenario"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "vm: $passed passed, $failed failed"
((failed == 0))
