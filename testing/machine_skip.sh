#!/bin/sh
# machine_skip.sh REASON... - a shell or CMake check that this machine
# cannot run: prints "skipped: REASON" and exits 0 (a CTest test turns that
# line into a skip with SKIP_REGULAR_EXPRESSION "^skipped: "). As root with
# CI=true, where every check must run, it prints the reason as an error on
# standard error and exits 1 instead. The rule of testing/machine_skip.h.
if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ]; then
  echo "not run on this machine, though root under CI=true runs every check: $*" >&2
  exit 1
fi
echo "skipped: $*"
