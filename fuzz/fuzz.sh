#!/usr/bin/env bash
# Runs the fuzz targets of the fuzz preset (build them first:
# cmake --preset fuzz && cmake --build --preset fuzz -j2).
#
#   fuzz/fuzz.sh ci TARGET [BUILD_DIR]
#       The CI run (CTest runs it for every target): the seeds, the
#       committed corpus and regression inputs, and then 20000 fixed
#       mutations (seed 1) of a fresh scratch corpus. Fails on any crash,
#       leak, sanitizer report or input that takes over 1 s.
#   fuzz/fuzz.sh run TARGET RUNS [BUILD_DIR]
#       A campaign of RUNS executions at the lowest priority, on the
#       target's lasting corpus (BUILD_DIR/fuzz/corpus/TARGET, grown from
#       the committed corpus fuzz/corpus/TARGET, the seeds and the
#       regression inputs); prints the executions, executions per second
#       and the coverage reached. Inputs that fail land in
#       BUILD_DIR/fuzz/artifacts/TARGET, logs in BUILD_DIR/fuzz/logs.
#   fuzz/fuzz.sh merge TARGET [BUILD_DIR]
#       Writes the committed corpus fuzz/corpus/TARGET afresh: the smallest
#       set of its own inputs, the lasting corpus of the campaigns and the
#       seeds that reaches all they reach (libFuzzer's -merge=1).
#   fuzz/fuzz.sh replay TARGET [BUILD_DIR]
#       Runs every input of the committed corpus, the seeds and the
#       regression inputs once, no mutation (fuzz/coverage.sh measures
#       what they reach); `replay TARGET BUILD_DIR --without-corpus` leaves
#       out the committed corpus.
#   fuzz/fuzz.sh targets
#       Lists the targets.
#
# BUILD_DIR defaults to build-fuzz. Options every run gets: the target's
# dictionary, -timeout=1 and -max_len. The XML library's time grows with
# the square of the number of attributes of one element (it searches the
# list for every attribute it adds and grows it one entry at a time), and
# under the sanitizers and libFuzzer's comparison hooks an element that
# fills 8 KiB with attributes (1600 of them) takes 0.5 s per parse; the
# XML targets parse up to four times per input, so their inputs stay within
# 4 KiB (8 KiB for the assembly, which parses the firmware file once).
# Standard output and error of the code under test are discarded
# (-close_fd_mask=3); libFuzzer and the sanitizers still report.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# target: max_len, dictionaries, extra options
declare -A max_len=(
  [plist_fuzz]=4096 [plist_verdict_fuzz]=4096 [syscfg_fuzz]=4096 [assembly_fuzz]=8192
  [firmware_list_fuzz]=1024 [pack_scan_fuzz]=16384 [image_select_fuzz]=16384 [otp_fuzz]=512
)
declare -A dicts=(
  [plist_fuzz]="plist" [plist_verdict_fuzz]="plist" [syscfg_fuzz]="syscfg"
  [assembly_fuzz]="plist firmware syscfg" [firmware_list_fuzz]="firmware_list"
  [pack_scan_fuzz]="pack" [image_select_fuzz]="pack" [otp_fuzz]="otp"
)
declare -A extra=()
# The list target opens a file and runs an assembly for every line that
# names one. Under the sanitizer each stream's 4 KiB buffer comes from the
# allocator's quarantine as fresh pages, which is most of the time per
# line, and the fuzzer grows its inputs towards hundreds of such lines: a
# smaller quarantine and lists of 1 KiB (four lines of the longest kind the
# daemon reads whole, or a hundred short ones) keep it at a useful pace.
# The assembly itself is assembly_fuzz's.
declare -A sanitizer=([firmware_list_fuzz]="quarantine_size_mb=16")
# Options of campaigns only. The XML library leaks what it made of many a
# text it refuses (testing/lsan.supp); after every such input libFuzzer
# stops the process for a leak check that symbolizes each leaked block to
# match it against the suppressions, and most of the time of an XML
# target's campaign goes there (assembly_fuzz: 2560 executions per second
# with the check after each input, 14600 without, measured side by side).
# Their campaigns leave that check to the sanitizer at the end of the
# campaign, which still reports any leak not suppressed (with where it was
# allocated, not the input); the CI run keeps the check after each input.
declare -A campaign=(
  [plist_fuzz]="-detect_leaks=0" [plist_verdict_fuzz]="-detect_leaks=0"
  [assembly_fuzz]="-detect_leaks=0" [firmware_list_fuzz]="-detect_leaks=0"
)
targets=(plist_fuzz plist_verdict_fuzz syscfg_fuzz assembly_fuzz firmware_list_fuzz
         pack_scan_fuzz image_select_fuzz otp_fuzz)

usage() {
  sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# Sets `binary`, `work` and `options` for target $1 in build folder $2.
prepare() {
  local target=$1 build=$2
  [[ -n "${max_len[$target]:-}" ]] || { echo "fuzz.sh: unknown target '$target'" >&2; exit 2; }
  binary=$build/fuzz/$target
  [[ -x "$binary" ]] || { echo "fuzz.sh: $binary is not built (cmake --build --preset fuzz)" >&2; exit 2; }
  work=$build/fuzz/work/$target
  mkdir -p "$work"
  : >"$work/dict"
  for d in ${dicts[$target]}; do cat "$source_dir/fuzz/dict/$d.dict" >>"$work/dict"; done
  [[ -z "${sanitizer[$target]:-}" ]] || export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}${sanitizer[$target]}"
  # The XML library leaks what it made of some texts it refuses: its
  # allocations are left out of the leak check (testing/lsan.supp says why).
  export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$source_dir/testing/lsan.supp:print_suppressions=0"
  options=(-max_len="${max_len[$target]}" -timeout=1 -rss_limit_mb=2048 -close_fd_mask=3
           -dict="$work/dict" ${extra[$target]:-})
}

# The committed corpus, seed and regression folders that exist for target
# $1 in build folder $2; the committed corpus is left out when $3 is
# "without-corpus".
corpora() {
  local dir dirs=("$2/fuzz/seeds/$1" "$source_dir/fuzz/regressions/$1")
  [[ "${3:-}" == without-corpus ]] || dirs=("$source_dir/fuzz/corpus/$1" "${dirs[@]}")
  for dir in "${dirs[@]}"; do
    [[ -d "$dir" ]] && echo "$dir"
  done
  return 0
}

case "${1:-}" in
  targets)
    printf '%s\n' "${targets[@]}"
    ;;
  ci)
    (($# >= 2 && $# <= 3)) || usage
    target=$2
    build=$(cd "${3:-$source_dir/build-fuzz}" && pwd)
    prepare "$target" "$build"
    scratch=$work/ci
    rm -rf "$scratch"
    mkdir -p "$scratch/corpus" "$scratch/artifacts"
    mapfile -t seeds < <(corpora "$target" "$build")
    "$binary" "${options[@]}" -seed=1 -runs=20000 -print_final_stats=1 \
      -artifact_prefix="$scratch/artifacts/" "$scratch/corpus" "${seeds[@]}" 2>"$scratch/log" ||
      { tail -n 60 "$scratch/log" >&2; exit 1; }
    grep -E '^stat::number_of_executed_units|DONE' "$scratch/log" | tail -n 2
    ;;
  run)
    (($# >= 3 && $# <= 4)) || usage
    target=$2
    runs=$3
    build=$(cd "${4:-$source_dir/build-fuzz}" && pwd)
    prepare "$target" "$build"
    corpus=$build/fuzz/corpus/$target
    artifacts=$build/fuzz/artifacts/$target
    mkdir -p "$corpus" "$artifacts" "$build/fuzz/logs"
    mapfile -t seeds < <(corpora "$target" "$build")
    log=$build/fuzz/logs/$target-$(date +%Y%m%d-%H%M%S)-$$.log
    status=0
    nice -n 19 "$binary" "${options[@]}" ${campaign[$target]:-} -runs="$runs" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
    # A report at exit prints the statistics a second time.
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    coverage=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
    rate=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | grep -oE 'exec/s: [0-9]+' | cut -d' ' -f2 || true)
    echo "$target: ${executed:-?} executions, ${rate:-?} exec/s, ${coverage:-no coverage line}, status $status, log $log"
    exit "$status"
    ;;
  merge)
    (($# >= 2 && $# <= 3)) || usage
    target=$2
    build=$(cd "${3:-$source_dir/build-fuzz}" && pwd)
    prepare "$target" "$build"
    committed=$source_dir/fuzz/corpus/$target
    merged=$work/merged
    rm -rf "$merged"
    mkdir -p "$merged" "$committed" "$build/fuzz/corpus/$target"
    # Inputs longer than -max_len run cut at it: keep them so.
    nice -n 19 "$binary" "${options[@]}" -merge=1 "$merged" "$committed" \
      "$build/fuzz/corpus/$target" "$build/fuzz/seeds/$target" >"$work/merge.log" 2>&1 ||
      { tail -n 30 "$work/merge.log" >&2; exit 1; }
    find "$merged" -type f -size +"${max_len[$target]}"c -exec truncate -s "${max_len[$target]}" {} +
    rm -f "$committed"/*
    cp "$merged"/* "$committed"/
    echo "$target: $(find "$committed" -type f | wc -l) inputs, $(du -sk "$committed" | cut -f1) KiB" \
      "in fuzz/corpus/$target"
    ;;
  replay)
    (($# >= 2 && $# <= 4)) || usage
    target=$2
    build=$(cd "${3:-$source_dir/build-fuzz}" && pwd)
    which=${4:-}
    [[ -z "$which" || "$which" == --without-corpus ]] || usage
    prepare "$target" "$build"
    mapfile -t inputs < <(corpora "$target" "$build" "${which#--}")
    scratch=$work/replay
    rm -rf "$scratch"
    mkdir -p "$scratch"
    "$binary" "${options[@]}" -runs=0 "$scratch" "${inputs[@]}" >"$work/replay.log" 2>&1 ||
      { tail -n 30 "$work/replay.log" >&2; exit 1; }
    ;;
  *)
    usage
    ;;
esac
