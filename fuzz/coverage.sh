#!/usr/bin/env bash
# Measures what the fuzz corpora reach: builds the fuzz targets with clang's
# source-based coverage (the fuzz-coverage preset, build-fuzz-coverage/),
# replays every target's committed corpus (fuzz/corpus/<target>/), seeds and
# regression inputs once, and prints line and branch coverage per file of
# the input parsers: plist/, sequence/, patchsel/ and the daemon's firmware
# list (touchd/firmware_selection.cpp).
#
#   fuzz/coverage.sh [--without-corpus]
#
# --without-corpus replays the seeds and regression inputs alone. Nothing
# fails on the figures; the script fails only when a build or a replay does.
# The lines no input reached are in build-fuzz-coverage/coverage/missed.txt,
# and as annotated source in build-fuzz-coverage/coverage/html/index.html.
# fuzz/README.md lists the lines that no input can reach, and why.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
cd "$source_dir"

which=""
case "${1:-}" in
  "") ;;
  --without-corpus) which=--without-corpus ;;
  *) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac

scripts/setup.sh fuzz
cmake --preset fuzz-coverage >/dev/null
cmake --build --preset fuzz-coverage -j "$(nproc)"
build=$source_dir/build-fuzz-coverage

llvm_profdata=llvm-profdata-14
llvm_cov=llvm-cov-14
out=$build/coverage
rm -rf "$out"
mkdir -p "$out/profiles"

objects=()
mapfile -t targets < <(fuzz/fuzz.sh targets)
for target in "${targets[@]}"; do
  LLVM_PROFILE_FILE="$out/profiles/$target-%p.profraw" \
    fuzz/fuzz.sh replay "$target" "$build" $which
  objects+=(-object "$build/fuzz/$target")
done
"$llvm_profdata" merge -sparse "$out"/profiles/*.profraw -o "$out/fuzz.profdata"

# The files of the parsers that the targets link; tests, benchmarks and
# what only the programs' main functions hold are not fuzzed.
sources=()
for file in common/*.cpp common/*.h plist/*.cpp plist/*.h sequence/*.cpp sequence/*.h \
            patchsel/*.cpp patchsel/*.h \
            touchd/firmware_selection.cpp touchd/firmware_selection.h; do
  case "$file" in
    *_test.cpp | */main.cpp) ;;
    *) sources+=("$source_dir/$file") ;;
  esac
done

report=(-instr-profile="$out/fuzz.profdata" "${objects[@]:1}")
echo "=== fuzz coverage: ${which:+seeds and regression inputs only, }line and branch coverage per file"
"$llvm_cov" report "${report[@]}" -show-region-summary=false -show-instantiation-summary=false \
  "${sources[@]}" | sed "s|$source_dir/||"
"$llvm_cov" show "${report[@]}" -format=html -output-dir="$out/html" "${sources[@]}" >/dev/null
# Each line counted and never run, as FILE:LINE: text.
"$llvm_cov" show "${report[@]}" -format=text -show-line-counts -use-color=false "${sources[@]}" |
  awk -v root="$source_dir/" '
    /^\/.*:$/ { file = substr($0, 1, length($0) - 1); sub(root, "", file); next }
    match($0, /^ *[0-9]+\| *0\|/) {
      line = $0; sub(/\|.*/, "", line); gsub(/ /, "", line)
      text = substr($0, RLENGTH + 1); print file ":" line ":" text
    }' >"$out/missed.txt"
echo "=== fuzz coverage: $(wc -l <"$out/missed.txt") lines never reached, in $out/missed.txt"
