#!/usr/bin/env bash
# Writes a model file of about 90 MB, then compares loading it with `cat FILE > /dev/null` and
# reports the peak resident memory of a process that only loads it.
#   bench/mirel/nn/modelfile.sh [BUILD_DIR]   (a Release build; default build)
set -euo pipefail
build=${1:-build}
bench="$build/bench/mirel/nn/mirel_nn_modelfile_bench"
file=$(mktemp -d)/mirel_model.bin
trap 'rm -rf "$(dirname "$file")"' EXIT
"$bench" write "$file"
cat "$file" > /dev/null  # warm the page cache for both readers
best() {  # best wall time in ms of 7 runs of the command
  local best=999999
  for _ in 1 2 3 4 5 6 7; do
    local t0 t1
    t0=$(date +%s%N); "$@" > /dev/null; t1=$(date +%s%N)
    local ms=$(( (t1 - t0) / 1000 ))
    (( ms < best )) && best=$ms
  done
  echo "$best"
}
cat_us=$(best cat "$file")
load_us=$(best "$bench" load "$file")
"$bench" load "$file"
echo "cat: ${cat_us} us; load process (start-up + load + exit): ${load_us} us; ratio $(awk "BEGIN{printf \"%.2f\", $load_us/$cat_us}")"
