#!/bin/sh
# Runs the probe daemon with the simulated device preloaded, as a user runs
# kz-touchd under it: exit statuses, messages, transcript and summary.
#   preload_test.sh KZSIM_RUN PROBE KZSIM_SUMMARY WORKDIR
set -u
run=$1 probe=$2 summary_tool=$3 dir=$4
mkdir -p "$dir"
fail=0
check() {  # check WHAT CONDITION...
  what=$1; shift
  if ! "$@"; then echo "FAIL: $what"; fail=1; fi
}

# Resident: status 86, transcript and summary written.
rm -f "$dir/t1" "$dir/s1"
KZSIM_TRANSCRIPT="$dir/t1" KZSIM_SUMMARY="$dir/s1" "$run" "$probe" 1 2>"$dir/e1"
status=$?
check "resident run ends with 86 (got $status)" test "$status" = 86
check "resident run prints nothing" test ! -s "$dir/e1"
check "transcript ends resident" grep -qx "end resident 86" "$dir/t1"
check "transcript holds the SingleBlob long read" \
  grep -qx "write 21 E7 D9 01 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 D1 01 = 21" "$dir/t1"
check "summary written at exit" grep -qx "end: resident (status 86)" "$dir/s1"
"$summary_tool" "$dir/t1" >"$dir/s1b"
check "kzsim-summary agrees with the library" cmp -s "$dir/s1" "$dir/s1b"

# Four failed identifications.
KZSIM_STATUS=5 "$run" "$probe" 2 2>"$dir/e2"
status=$?
check "failed identification ends with 1 (got $status)" test "$status" = 1
check "failed identification message" \
  test "$(cat "$dir/e2")" = "touch controller did not come up correctly"

# No device.
KZSIM_FAIL=open:1:ENOENT "$run" "$probe" 2 2>"$dir/e3"
status=$?
check "missing device ends with 1 (got $status)" test "$status" = 1
check "missing device message" \
  test "$(cat "$dir/e3")" = "failed opening /dev/kz-touch: No such file or directory"

# A misspelt setting is refused before the program runs.
KZSIM_STATSU=5 "$run" "$probe" 2 2>"$dir/e4"
status=$?
check "unknown setting ends with 88 (got $status)" test "$status" = 88
check "unknown setting named" grep -q "KZSIM_STATSU" "$dir/e4"

exit $fail
