#!/bin/sh
# Peak memory and time of the first text-generation call under stored generation settings, each
# under a memory cap of 4 GiB and 300 s (a refused setting shows its load error instead):
#   bench/draventa/pkg/tasks/bart/run_settings_bench.sh BUILD_DIR [WORK_DIR]
# The model files are made by draventa_tasks_bart_bench settings (see task_bench.cc) in WORK_DIR
# (a fresh temporary folder by default). One line per case: its name, then the program's
# JSON line, or how it ended.
set -eu
build=$1
if [ $# -ge 2 ]; then work=$2; else work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi
bench="$build/bench/draventa/pkg/tasks/bart/draventa_tasks_bart_bench"
run() {
  name=$1
  shift
  rm -rf "$work/case"
  printf '%s: ' "$name"
  out=$(prlimit --as=$((4 << 30)) timeout 300 "$bench" settings "$work/case" "$@" 2>&1) || true
  printf '%s\n' "$(printf '%s' "$out" | tail -n 1)"
}
#   name                                          VOCAB  WIDTH LAYERS BEAMS MAX_LENGTH [NGRAM]
run "4 beams, 142 positions, 50265 ids"           50265  16    2      4     142     3
run "4 beams, 1000 positions, 1000 ids"           1000   64    2      4     1000
run "64 beams, 142 positions, 50265 ids"          50265  16    2      64    142
run "40000 beams, 142 positions, 50265 ids"       50265  16    2      40000 142
rm -rf "$work/case"
