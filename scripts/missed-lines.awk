# Reads `llvm-cov show -format=text -show-line-counts` and prints each line
# counted and never run, as FILE:LINE: text, FILE relative to the folder
# given as `root` (awk -v root=DIR/). Used by scripts/coverage.sh and
# fuzz/coverage.sh.
/^\/.*:$/ { file = substr($0, 1, length($0) - 1); sub(root, "", file); next }
match($0, /^ *[0-9]+\| *0\|/) {
  line = $0; sub(/\|.*/, "", line); gsub(/ /, "", line)
  text = substr($0, RLENGTH + 1); print file ":" line ":" text
}
