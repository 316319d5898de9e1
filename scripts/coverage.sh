#!/usr/bin/env bash
# Measures what the test suite reaches of the shipped code: builds the
# programs, the libraries they are made of and the tests with clang's
# source-based coverage (the coverage preset, build-coverage/), runs the
# whole suite once (ctest: the unit tests, the built programs end to end,
# the daemon under the simulated device), and prints line and branch
# coverage per file of the shipped code, the files of common/, plist/,
# sequence/, touchd/ and patchsel/ but their tests, and the total.
#
#   scripts/coverage.sh
#
# Nothing fails on the figures: they are a map of what no test reaches.
# The script fails when the build or a test does. The lines no test reached
# are in build-coverage/coverage/missed.txt, and as annotated source in
# build-coverage/coverage/html/index.html.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
cd "$source_dir"

if (($#)); then
  sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi

# The shipped code: what the three programs are built of.
sources=()
for file in common/* plist/* sequence/* touchd/* patchsel/*; do
  case "$file" in
    *_test.cpp) ;;
    *.cpp | *.h) sources+=("$source_dir/$file") ;;
  esac
done

scripts/setup.sh coverage hardening
cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$(nproc)"
build=$source_dir/build-coverage
out=$build/coverage
rm -rf "$out"
mkdir -p "$out"

# Every process that holds counted code writes its counts as it exits, to a
# file of its own (%p, its process ID) in this folder. Tests run programs as
# another user (nobody), from folders that user can reach, so the folder is
# outside the build tree, which may lie in a folder only its owner may
# enter, and anyone may write to it. A program that cannot write its counts
# loses them and says nothing (testing/profile_writer.cpp).
profiles=$(mktemp -d "${TMPDIR:-/tmp}/kz-coverage.XXXXXX")
trap 'rm -rf "$profiles"' EXIT
chmod 1777 "$profiles"
LLVM_PROFILE_FILE="$profiles/%p.profraw" ctest --preset coverage -j "$(nproc)"

# A process ended by a signal leaves its file empty.
find "$profiles" -name '*.profraw' -empty -delete
find "$profiles" -name '*.profraw' >"$profiles/list"
echo "=== coverage: $(wc -l <"$profiles/list") profiles"
llvm-profdata-14 merge -sparse -failure-mode=all -f "$profiles/list" -o "$out/suite.profdata"

# Every program and test binary with counters, the first one as llvm-cov
# takes it.
objects=()
while IFS= read -r -d '' file; do
  sections=$(readelf -S -W "$file" 2>/dev/null || true)
  if [[ "$sections" == *__llvm_covmap* ]]; then
    ((${#objects[@]})) && objects+=(-object)
    objects+=("$file")
  fi
done < <(find "$build" -path "$build/CMakeFiles" -prune -o -type f -perm -u+x -print0 | sort -z)

report=(-instr-profile="$out/suite.profdata" "${objects[@]}")
echo "=== coverage: the test suite's line and branch coverage of the shipped code, per file"
llvm-cov-14 report "${report[@]}" -show-region-summary=false -show-instantiation-summary=false \
  "${sources[@]}" | sed "s|$source_dir/||"
llvm-cov-14 show "${report[@]}" -format=html -output-dir="$out/html" "${sources[@]}" >/dev/null
# Each line counted and never run, as FILE:LINE: text.
llvm-cov-14 show "${report[@]}" -format=text -show-line-counts -use-color=false "${sources[@]}" |
  awk -v root="$source_dir/" -f scripts/missed-lines.awk >"$out/missed.txt"
echo "=== coverage: $(wc -l <"$out/missed.txt") lines never reached, in $out/missed.txt"
