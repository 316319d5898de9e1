#!/usr/bin/env bash
# Checks the packages that scripts/package.sh made, the manual pages and
# the service as a system would run it:
#   - manual pages: mandoc -T lint, no warning
#   - lintian: no error (the tags left are shown)
#   - the files of each package, against <package>_<arch>.contents here
#   - the same packages made again from the same builds, later and into
#     another folder: the same bytes
#   - the service unit's sandbox: systemd-analyze security, 2.0 or lower
#   - the generator, on settings files of each kind
#   - the device package's programs, unpacked, under qemu on sample data
#   - the host packages installed on this machine (root only): the unit
#     verified with the installed daemon, and the tools used as the demo
#     uses them; removed again afterwards
# Usage: check.sh HOST-BUILD-DIR DEVICE-BUILD-DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=$(cd "$1" && pwd)
device=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

deb() {  # deb DIR PACKAGE ARCH: the package file
  local files=("$1"/packages/"$2"_*_"$3".deb)
  [ -e "${files[0]}" ] || { echo "no package $2 ($3) in $1/packages: run scripts/package.sh" >&2; exit 1; }
  echo "${files[0]}"
}
device_deb=$(deb "$device" kz-bringup arm64)
host_deb=$(deb "$host" kz-bringup amd64)
tools_deb=$(deb "$host" kz-bringup-tools amd64)

echo "--- manual pages"
for page in "$host"/man/*.[1-8]; do
  grep -qv '^\.so ' "$page" || continue  # only a link to another page
  if out=$(mandoc -T lint -W warning "$page" 2>&1) && [ -z "$out" ]; then
    pass "mandoc lint $(basename "$page")"
  else
    fail "mandoc lint $(basename "$page"):"$'\n'"$out"
  fi
done

echo "--- lintian"
for package in "$device_deb" "$host_deb" "$tools_deb"; do
  # As root lintian says it would rather not be: not about the package.
  if out=$(lintian --fail-on error "$package" 2>&1 | grep -vx 'running with root privileges is not recommended!'
           exit "${PIPESTATUS[0]}"); then
    pass "lintian $(basename "$package")"
    [ -z "$out" ] || echo "$out"
  else
    fail "lintian $(basename "$package"):"$'\n'"$out"
  fi
done

echo "--- contents"
for package in "$device_deb" "$host_deb" "$tools_deb"; do
  name=$(dpkg-deb -f "$package" Package)_$(dpkg-deb -f "$package" Architecture)
  dpkg-deb -c "$package" | awk '{print $1, $6}' | sed 's|\./|/|; s|/$||' | sort -k2 >"$work/$name.contents"
  if diff -u "$here/$name.contents" "$work/$name.contents"; then
    pass "contents of $name"
  else
    fail "contents of $name differ from $here/$name.contents"
  fi
done
conffiles=$(dpkg-deb -I "$device_deb" conffiles)
[ "$conffiles" = /etc/default/kz-touchd ] && pass "conffiles" || fail "conffiles: $conffiles"

echo "--- the same packages, made again"
# Their archives carry the commit's time (packaging/source_date.cmake), not
# the clock's: made a second later, elsewhere, they must not change.
sleep 1
for dir in "$host" "$device"; do
  again="$work/again/$(basename "$dir")"
  if ! (cd "$dir" && cpack -G DEB -B "$again" >"$work/cpack.log" 2>&1); then
    fail "cpack in $dir:"$'\n'"$(cat "$work/cpack.log")"
    continue
  fi
  for package in "$dir"/packages/*.deb; do
    other="$again/$(basename "$package")"
    first=$(sha256sum <"$package" | cut -d' ' -f1)
    second="(not made)"
    [ ! -e "$other" ] || second=$(sha256sum <"$other" | cut -d' ' -f1)
    if [ "$first" = "$second" ]; then
      pass "made again, the same bytes: $(basename "$package") $first"
    else
      fail "made again, $(basename "$package") differs: $first, then $second (a commit since scripts/package.sh ran gives other packages)"
      # What differs, where the archives can say.
      diff <(dpkg-deb --fsys-tarfile "$package" | tar tv --full-time) \
           <(dpkg-deb --fsys-tarfile "$other" | tar tv --full-time) | head -20 || true
    fi
  done
done

echo "--- the service unit"
dpkg-deb -x "$device_deb" "$work/device"
unit="$work/device/usr/lib/systemd/system/kz-touchd.service"
exposure=$(systemd-analyze security --offline=yes "$unit" 2>&1 |
           sed -n 's/.*Overall exposure level for kz-touchd.service: \([0-9.]*\).*/\1/p')
if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
  pass "systemd-analyze security: exposure $exposure"
else
  fail "systemd-analyze security: exposure '${exposure}', more than 2.0"
fi

echo "--- the generator"
# It reads the settings at their fixed place: give it each case there, in a
# mount namespace of its own.
generator="$work/device/usr/lib/systemd/system-generators/kz-touchd-generator"
# SETTINGS-TEXT is written with a newline after it; "-" gives no settings
# file, "=" the file $work/settings as the caller made it (of any kind: a
# FIFO, a symlink). A generator that waits is stopped after 30 s.
run_generator() {  # run_generator SETTINGS-TEXT|-|=: each file it writes ("(none)")
  local out="$work/generated" status=0
  rm -rf "$out" && mkdir -p "$out"
  if [ "$1" != = ]; then
    rm -f "$work/settings"
    [ "$1" = - ] || printf '%s\n' "$1" >"$work/settings"
  fi
  timeout 30 unshare -m sh -c 'mount -t tmpfs none /etc/default &&
                    { [ ! -e "$2" ] && [ ! -L "$2" ] || cp -a "$2" /etc/default/kz-touchd; } && "$0" "$1"' \
    "$generator" "$out" "$work/settings" 2>"$work/generator.err" || status=$?
  local files
  files=$(cd "$out" && find . -type f | sort)
  [ -n "$files" ] || printf '(none)'
  for file in $files; do
    printf '%s:%s' "${file#./}" "$(grep -v '^#' "$out/$file" | tr '\n' '|')"
  done
  [ "$status" = 0 ] || printf ' (exit status %s)' "$status"
  echo
}
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  "$here/../machine_skip.sh" "needs root and mount namespaces" ||
    fail "the generator: needs root and mount namespaces"
else
  # What it writes for a device: the service waits for the device and may
  # read it, the device unit waits 5 s (or the time given).
  drop_ins() {  # drop_ins DEVICE-PATH [TIMEOUT]
    local unit
    unit=$(systemd-escape --path --suffix=device "$1")
    printf '%s' "$unit.d/kz-touchd.conf:[Unit]|JobRunningTimeoutSec=${2:-5s}|"
    printf '%s' "kz-touchd.service.d/syscfg.conf:[Unit]|Requires=$unit|After=$unit||[Service]|"
    printf '%s\n' "DeviceAllow=${1//\\/\\\\} r|"
  }
  # Each case: a name, the settings (printf %b), what it writes (label and
  # mmc: the drop-ins for /dev/disk/by-partlabel/SysCfg and
  # /dev/mmcblk0p7), and what it says on standard error, if anything.
  # The settings go to the file as they are, NUL bytes too.
  while IFS='|' read -r what settings want message; do
    printf '%b\n' "$settings" >"$work/settings"
    got=$(run_generator =)
    case "$want" in
      label) want=$(drop_ins /dev/disk/by-partlabel/SysCfg) ;;
      label-30s) want=$(drop_ins /dev/disk/by-partlabel/SysCfg 30s) ;;
      label-90s) want=$(drop_ins /dev/disk/by-partlabel/SysCfg '1min 30s') ;;
      mmc) want=$(drop_ins /dev/mmcblk0p7) ;;
      udev-escape) want=$(drop_ins '/dev/disk/by-partlabel/Sys\x20Cfg') ;;
      unit-253) want=$(drop_ins "/dev/$(printf '%0242d' 0)") ;;
    esac
    said=$(cat "$work/generator.err")
    if [ "$got" != "$want" ]; then
      fail "generator: $what: got '$got', want '$want'"
    elif [ -z "$message" ] && [ -n "$said" ]; then
      fail "generator: $what: said '$said'"
    elif [ -n "$message" ] && { [ "$(wc -l <"$work/generator.err")" != 1 ] || [[ "$said" != *"$message"* ]]; }; then
      fail "generator: $what: said '$said', not one line with '$message'"
    else
      pass "generator: $what${said:+ ($said)}"
    fi
  done <<'CASES'
shipped settings|KZ_TOUCHD_SYSCFG=/dev/disk/by-partlabel/SysCfg|label|
another device, the last line holds|KZ_TOUCHD_SYSCFG=/dev/sda1\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|mmc|
double quotes|KZ_TOUCHD_SYSCFG="/dev/mmcblk0p7"|mmc|
single quotes, other settings around|# comment\nKZ_TOUCHD_FIRMWARE_LIST=/x\nKZ_TOUCHD_SYSCFG='/dev/mmcblk0p7'|mmc|
a trailing blank|KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7 |mmc|
a trailing tab|KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\t|mmc|
CR LF line ends|KZ_TOUCHD_FIRMWARE_LIST=/x\r\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\r\n# end\r|mmc|
a blank after =|KZ_TOUCHD_SYSCFG= /dev/mmcblk0p7|mmc|
blanks around =|KZ_TOUCHD_SYSCFG \t= \t/dev/mmcblk0p7|mmc|
blanks before the name| \tKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|mmc|
quotes with blanks outside|KZ_TOUCHD_SYSCFG = "/dev/mmcblk0p7" \r|mmc|
quoted parts joined|KZ_TOUCHD_SYSCFG="/dev/"'mmc'blk0p7|mmc|
a continuation line|KZ_TOUCHD_SYSCFG=/dev/\\\nmmcblk0p7|mmc|
a continuation in double quotes|KZ_TOUCHD_SYSCFG="/dev/\\\nmmcblk0p7"|mmc|
a comment line continued by a backslash|#KZ_TOUCHD_SYSCFG=/dev/sda1 \\\nKZ_TOUCHD_SYSCFG=/dev/sda2\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|mmc|
a lone CR ends a line|KZ_TOUCHD_SYSCFG=/dev/sda1\rKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|mmc|
a comment continued onto a blank line|#KZ_TOUCHD_SYSCFG=/dev/sda1 \\\n\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|mmc|
a comment continued onto a comment|#KZ_TOUCHD_SYSCFG=/dev/sda1 \\\n#KZ_TOUCHD_SYSCFG=/dev/sda2 \\\n;\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|mmc|
a comment continued onto a setting read the same|KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\n;\\\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|mmc|
a comment continued onto another name|# the list \\\nKZ_TOUCHD_FIRMWARE_LIST=/x\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|mmc|
a comment ending in an escaped backslash|#KZ_TOUCHD_SYSCFG=/dev/sda1 \\\\\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|mmc|
a backslash before CR LF in a comment|#KZ_TOUCHD_SYSCFG=/dev/sda1 \\\r\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|mmc|
a comment continued onto the setting|# the eMMC \\\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|(none)|not waiting for a SysCfg device: systemd versions read /etc/default/kz-touchd differently: line 1 is a comment that ends in a backslash, which joins the next line to it before systemd 254 and not since: remove the backslash, or begin the next line with # too
a comment continued onto another value of it|KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\n\n  ; the old one \\\nKZ_TOUCHD_SYSCFG=/dev/sda1|(none)|read /etc/default/kz-touchd differently: line 3 is a comment that ends in a backslash
a comment continued onto the timeout|KZ_TOUCHD_SYSCFG=/dev/disk/by-partlabel/SysCfg\n# longer \\\nKZ_TOUCHD_SYSCFG_TIMEOUT=30s|(none)|line 2 is a comment that ends in a backslash
a comment continued over a lone CR|#\\\rKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|(none)|line 1 is a comment that ends in a backslash
a comment continued onto a comment continued onto the setting|#a \\\n#b \\\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|(none)|line 1 is a comment that ends in a backslash
a comment continued onto invalid UTF-8|KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\n#\\\nX=\xff|(none)|line 2 is a comment that ends in a backslash
invalid names ignored|KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\nKZ_TOUCHD SYSCFG=/dev/sda1\nexport KZ_TOUCHD_SYSCFG=/dev/sda1|mmc|
a udev name with \\xNN, in single quotes|KZ_TOUCHD_SYSCFG='/dev/disk/by-partlabel/Sys\\x20Cfg'|udev-escape|
escapes in double quotes|KZ_TOUCHD_SYSCFG="/dev/disk/by-partlabel/Sys\\x20Cfg"|udev-escape|
a timeout|KZ_TOUCHD_SYSCFG=/dev/disk/by-partlabel/SysCfg\nKZ_TOUCHD_SYSCFG_TIMEOUT= 30s |label-30s|
a timeout of two parts|KZ_TOUCHD_SYSCFG=/dev/disk/by-partlabel/SysCfg\nKZ_TOUCHD_SYSCFG_TIMEOUT="1min 30s"|label-90s|
a timeout that is not one|KZ_TOUCHD_SYSCFG=/dev/disk/by-partlabel/SysCfg\nKZ_TOUCHD_SYSCFG_TIMEOUT=soon|label|is not a time span: waiting 5s
a timeout with more in it|KZ_TOUCHD_SYSCFG=/dev/disk/by-partlabel/SysCfg\nKZ_TOUCHD_SYSCFG_TIMEOUT="5s\nRequires=x"|label|is not a time span
no setting|KZ_TOUCHD_FIRMWARE_LIST=/x|(none)|
a commented-out setting|#KZ_TOUCHD_SYSCFG=/dev/sda1\n ;KZ_TOUCHD_SYSCFG=/dev/sda2|(none)|
an empty value, the last|KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\nKZ_TOUCHD_SYSCFG=|(none)|it is empty
a comment after the value|KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7 # the eMMC|(none)|holds a character that udev does not use
not a device|KZ_TOUCHD_SYSCFG=/srv/syscfg.img|(none)|not a path below /dev/
a relative path|KZ_TOUCHD_SYSCFG=mmcblk0p7|(none)|not a path below /dev/
blanks inside the quotes|KZ_TOUCHD_SYSCFG=" /dev/mmcblk0p7"|(none)|not a path below /dev/
a value that is not one path|KZ_TOUCHD_SYSCFG=/dev/sda1 r\nDeviceAllow=/dev/mem rw|(none)|holds a character that udev does not use
a newline in quotes|KZ_TOUCHD_SYSCFG='/dev/sda1\nDeviceAllow=/dev/mem rw'|(none)|holds a character that udev does not use
/dev/ itself|KZ_TOUCHD_SYSCFG=/dev/|(none)|names /dev/ itself
.. in the path|KZ_TOUCHD_SYSCFG=/dev/../etc/shadow|(none)|a . or .. component
.. further in|KZ_TOUCHD_SYSCFG=/dev/disk/../mmcblk0p7|(none)|a . or .. component
. in the path|KZ_TOUCHD_SYSCFG=/dev/./mmcblk0p7|(none)|a . or .. component
a doubled /|KZ_TOUCHD_SYSCFG=/dev//mmcblk0p7|(none)|a doubled or trailing /
a trailing /|KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7/|(none)|a doubled or trailing /
a NUL byte in a comment|KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\n# \0|(none)|systemd reads no setting from /etc/default/kz-touchd: it holds a NUL byte
a NUL byte in the value|KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\0|(none)|it holds a NUL byte
invalid UTF-8 in another value|KZ_TOUCHD_FIRMWARE_LIST=/x\xff\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|(none)|systemd reads no setting from /etc/default/kz-touchd: it holds invalid UTF-8 in a value (line 1)
invalid UTF-8 after the value|KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\n\nX="\xc3\n"|(none)|it holds invalid UTF-8 in a value (line 4)
a surrogate in a value|KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\nX=\xed\xa0\x80|(none)|invalid UTF-8 in a value (line 2)
a noncharacter in a value|KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\nX=\xef\xbf\xbe|(none)|invalid UTF-8 in a value (line 2)
an overlong form in a value|KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\nX=\xc0\xaf|(none)|invalid UTF-8 in a value (line 2)
invalid UTF-8 in a name|KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\nX\xff=1|(none)|it holds invalid UTF-8 in a name (line 2)
UTF-8 in another value|KZ_TOUCHD_FIRMWARE_LIST=/srv/\xc3\xa9t\xc3\xa9/\xf0\x9f\x96\x90.list\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|mmc|
invalid UTF-8 in a comment, never read|# \xff\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|mmc|
invalid UTF-8 in a line without =, never read|\xff\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|mmc|
a character's bytes joined by an escape|X=\xc3\\\xa9\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|mmc|
escaped backslashes in another value|KZ_TOUCHD_FIRMWARE_LIST="\\\\\\\\\\\\\\\\"\nKZ_TOUCHD_SYSCFG=/dev/mmcblk0p7|mmc|
a device unit name of 253 characters|KZ_TOUCHD_SYSCFG=/dev/00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000|unit-253|
a device unit name of 254 characters|KZ_TOUCHD_SYSCFG=/dev/000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000|(none)|its device unit's drop-in folder name would be longer than 255 characters
a device unit name of 255 characters|KZ_TOUCHD_SYSCFG=/dev/0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000|(none)|its device unit's drop-in folder name would be longer than 255 characters
CASES
  got=$(run_generator -)
  [ "$got" = "(none)" ] && [ ! -s "$work/generator.err" ] && pass "generator: no settings file" ||
    fail "generator: no settings file: got '$got', said '$(cat "$work/generator.err")'"
  long=$(printf '%0256d' 0)
  got=$(run_generator "KZ_TOUCHD_SYSCFG=/dev/$long")
  [ "$got" = "(none)" ] && grep -q "systemd cannot name its device unit" "$work/generator.err" &&
    pass "generator: a name over 255 characters" ||
    fail "generator: a name over 255 characters: got '$got', said '$(cat "$work/generator.err")'"
  got=$(run_generator "KZ_TOUCHD_SYSCFG=/dev/disk/${long:0:200}/${long:0:60}")
  [ "$got" = "(none)" ] && grep -q "longer than 255 characters" "$work/generator.err" &&
    pass "generator: a unit name over 255 characters" ||
    fail "generator: a unit name over 255 characters: got '$got', said '$(cat "$work/generator.err")'"
  # Settings that are no regular file are not read: reading a FIFO or a
  # device would wait at boot (for ever, or until systemd stops it).
  while IFS='|' read -r what make; do
    rm -rf "$work/settings"
    eval "$make"
    got=$(run_generator =)
    said=$(cat "$work/generator.err")
    [ "$got" = "(none)" ] && [ "$(wc -l <"$work/generator.err")" = 1 ] &&
      [[ "$said" == *"not waiting for a SysCfg device: /etc/default/kz-touchd is not a regular file" ]] &&
      pass "generator: settings that are $what ($said)" ||
      fail "generator: settings that are $what: got '$got', said '$said'"
  done <<'KINDS'
a FIFO|mkfifo "$work/settings"
a symlink to /dev/zero|ln -s /dev/zero "$work/settings"
a folder|mkdir "$work/settings"
KINDS
  rm -rf "$work/settings"
  # A refused value is shown cut, so that the line fits in the kernel's log
  # (a write to /dev/kmsg over 992 bytes, prefix and newline included, is
  # refused whole on the kernels of Debian 12; 1024 on later ones): where
  # standard error leads nowhere, as under systemd, the line goes there.
  got=$(run_generator "KZ_TOUCHD_SYSCFG=/dev/$(printf 'x%.0s' {1..600})$(printf '\xc3\xa9%.0s' {1..200}) tail")
  said=$(cat "$work/generator.err")
  [ "$got" = "(none)" ] && [ "$(wc -l <"$work/generator.err")" = 1 ] && [ "$(wc -c <"$work/generator.err")" -le 600 ] &&
    [[ "$said" == *"device '/dev/xxx"*"x'... (KZ_TOUCHD_SYSCFG in /etc/default/kz-touchd): it holds a character that"* ]] &&
    pass "generator: a refused value of 1,010 bytes, shown cut (${#said} bytes)" ||
    fail "generator: a refused value of 1,010 bytes: got '$got', said ${#said} bytes: '$said'"
  # 299 bytes, then characters of two: the first of them would be cut.
  got=$(run_generator "KZ_TOUCHD_SYSCFG=/dev/$(printf 'x%.0s' {1..294})$(printf '\xc3\xa9%.0s' {1..200})")
  said=$(cat "$work/generator.err")
  [ "$got" = "(none)" ] && [[ "$said" == *"device '/dev/$(printf 'x%.0s' {1..294})'... (KZ_TOUCHD_SYSCFG"* ]] &&
    pass "generator: a value shown cut between two characters" ||
    fail "generator: a value shown cut between two characters: got '$got', said '$said'"
  printf 'KZ_TOUCHD_SYSCFG=/dev/mmcblk0p7\nKZ_TOUCHD_SYSCFG_TIMEOUT=%s\n' "$(printf 'soon %.0s' {1..300})" >"$work/settings"
  got=$(run_generator =)
  said=$(cat "$work/generator.err")
  [ "$got" = "$(drop_ins /dev/mmcblk0p7)" ] && [ "$(wc -c <"$work/generator.err")" -le 600 ] &&
    [[ "$said" == *"KZ_TOUCHD_SYSCFG_TIMEOUT 'soon soon"*"'... in /etc/default/kz-touchd is not a time span: waiting 5s" ]] &&
    pass "generator: a refused timeout of 1,499 characters, shown cut" ||
    fail "generator: a refused timeout of 1,499 characters: got '$got', said '$said'"
  # Where standard error leads nowhere, the one line goes to the kernel's
  # log whole: here a file mounted on /dev/kmsg.
  : >"$work/kmsg"
  printf 'KZ_TOUCHD_SYSCFG=/dev/%s\n' "$(printf 'x%.0s' {1..2000})" >"$work/settings"
  unshare -m sh -c 'mount -t tmpfs none /etc/default && mount --bind "$3" /dev/kmsg &&
                    cp "$2" /etc/default/kz-touchd && "$0" "$1" 2>/dev/null' \
    "$generator" "$work/generated" "$work/settings" "$work/kmsg" || true
  said=$(cat "$work/kmsg")
  [ "$(wc -l <"$work/kmsg")" = 1 ] && [ "$(wc -c <"$work/kmsg")" -le 992 ] &&
    [[ "$said" == "<12>kz-touchd-generator["*"]: not waiting for the SysCfg device '/dev/xxx"*"x'... (KZ_TOUCHD_SYSCFG"* ]] &&
    pass "generator: a refused value of 2,005 characters, in the kernel's log (${#said} bytes)" ||
    fail "generator: a refused value of 2,005 characters, in the kernel's log: ${#said} bytes: '$said'"
fi

echo "--- the device package's programs, under qemu"
samples="$host/samples"
"$samples/make-hcd-pack" "$here/../../samples/demo-pack.txt" "$work/sample.hcd"
"$samples/make-mtprops" --personality C1F5D,2 --image 40000 --image 3000 --sample-config "$work/D10.mtprops"
"$samples/make-syscfg" --jumbo MtCl=ramp:600 --jumbo PxCl=ramp:40 "$work/syscfg.img"
file "$work/device/usr/bin/patchsel" | grep -q "ARM aarch64" || fail "patchsel is not an ARM64 program"
name=$("$work/device/usr/bin/patchsel" "$work/sample.hcd" C-4345_s-C0 kestrel V-m3_M-1 "$work/selected.hcd") &&
  [ -n "$name" ] && [ -s "$work/selected.hcd" ] && pass "patchsel (arm64) selects $name" ||
  fail "patchsel (arm64) selected nothing"
status=0
err=$("$work/device/usr/sbin/kz-touchd" C1F5D,2 "$work/D10.mtprops" "$work/syscfg.img" 2>&1) || status=$?
want="failed opening /dev/kz-touch: No such file or directory"
[ "$status" = 1 ] && [ "$err" = "$want" ] &&
  pass "kz-touchd (arm64) builds the sequence and stops at the missing device" ||
  fail "kz-touchd (arm64): status $status, '$err'"
status=0
report=$("$work/device/usr/bin/kz-touchd-check" C1F5D,2 "$work/D10.mtprops" "$work/syscfg.img" 2>&1) || status=$?
[ "$status" = 0 ] && [ "$(tail -n 1 <<<"$report")" = "kz-touchd would now open /dev/kz-touch and send this sequence." ] &&
  pass "kz-touchd-check (arm64) reports the sequence" ||
  fail "kz-touchd-check (arm64): status $status, report:"$'\n'"$report"

echo "--- the host packages, installed"
if [ "$(id -u)" -ne 0 ]; then
  "$here/../machine_skip.sh" "installing needs root" || fail "installing needs root"
else
  dpkg -i "$host_deb" "$tools_deb" >/dev/null
  trap 'dpkg --purge kz-bringup-tools kz-bringup >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  if out=$(systemd-analyze verify /usr/lib/systemd/system/kz-touchd.service 2>&1) && [ -z "$out" ]; then
    pass "systemd-analyze verify of the installed unit"
  else
    fail "systemd-analyze verify:"$'\n'"$out"
  fi
  status=0
  summary=$(cd "$work" && PATH=/usr/bin:/bin kzsim-run kz-touchd C1F5D,2 D10.mtprops syscfg.img 2>"$work/err") || status=$?
  if [ "$status" = 86 ] && grep -q '^end: resident (status 86)$' <<<"$summary" && [ ! -s "$work/err" ]; then
    pass "kzsim-run kz-touchd from the installed tools: resident, summary printed"
  else
    fail "installed kzsim-run kz-touchd: status $status, summary:"$'\n'"$summary"$'\n'"$(cat "$work/err")"
  fi
fi

if ((failures)); then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "all package checks passed"
