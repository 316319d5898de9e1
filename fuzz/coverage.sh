#!/usr/bin/env bash
# Measures what the fuzz corpora reach: builds the fuzz targets with clang's
# source-based coverage (the fuzz-coverage preset, build-fuzz-coverage/),
# replays every target's committed corpus (fuzz/corpus/<target>/), seeds and
# regression inputs once, and prints line and branch coverage per file of
# what the targets are for (the files this script lists, and why) and the
# total over them.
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

# The table's files, and so its total: what the fuzz targets are for, the
# parsers of the programs' inputs and what reads those inputs from outside
# (the files named on the command line, the pack, the OTP strings). Left
# out are the targets' own code, tests, the programs' main functions, and
# what writes or talks to a device, which no target reaches: patchsel's
# output file (the targets choose an image and write none), the daemon's
# device, boot and service-manager code, and the check's report.
# scripts/coverage.sh measures all the shipped code under the test suite.
fuzzed=(
  # byte fields, the stdio holder, the buffers that files are read into
  common/bytes.h common/file_handle.h common/large_buffer.cpp common/large_buffer.h
  # property lists, on Mini-XML
  plist/base64.cpp plist/base64.h plist/node_map.cpp plist/node_map.h
  plist/plist_document.cpp plist/plist_document.h plist/xml_load.cpp plist/xml_load.h
  # the firmware file and the SysCfg image, and the records built of them
  sequence/assembly_trace.h sequence/diagnostics.h sequence/download_record.cpp
  sequence/download_record.h sequence/firmware_assembly.cpp sequence/firmware_assembly.h
  sequence/syscfg.cpp sequence/syscfg.h
  # the HCD pack, its scan and catalogue, the OTP strings, the choice of image
  patchsel/bytes.h patchsel/pack_file.cpp patchsel/pack_file.h patchsel/pack_scan.cpp
  patchsel/pack_scan.h patchsel/otp.cpp patchsel/otp.h patchsel/image_select.cpp
  patchsel/image_select.h
  # the daemon's command line and firmware list
  touchd/firmware_selection.cpp touchd/firmware_selection.h
)
sources=()
for file in "${fuzzed[@]}"; do
  if [ ! -f "$file" ]; then
    echo "fuzz/coverage.sh: $file, in its list of files, is not there" >&2
    exit 1
  fi
  sources+=("$source_dir/$file")
done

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

report=(-instr-profile="$out/fuzz.profdata" "${objects[@]:1}")
echo "=== fuzz coverage: ${which:+seeds and regression inputs only, }line and branch coverage per file"
"$llvm_cov" report "${report[@]}" -show-region-summary=false -show-instantiation-summary=false \
  "${sources[@]}" | sed "s|$source_dir/||"
"$llvm_cov" show "${report[@]}" -format=html -output-dir="$out/html" "${sources[@]}" >/dev/null
# Each line counted and never run, as FILE:LINE: text.
"$llvm_cov" show "${report[@]}" -format=text -show-line-counts -use-color=false "${sources[@]}" |
  awk -v root="$source_dir/" -f scripts/missed-lines.awk >"$out/missed.txt"
echo "=== fuzz coverage: $(wc -l <"$out/missed.txt") lines never reached, in $out/missed.txt"
