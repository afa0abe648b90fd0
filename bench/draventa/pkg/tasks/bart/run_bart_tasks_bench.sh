#!/bin/sh
# Text generation (Marian-shaped, greedy and 4 beams) and zero-shot classification (BART-large-
# shaped, five labels, single and joint) through the tasks, side by side with torch, at one
# processor (taskset -c 0) and at all processors, in interleaved rounds; ends with a table of the
# best figures and their ratios:
#   bench/draventa/pkg/tasks/bart/run_bart_tasks_bench.sh BUILD_DIR DATA_DIR [WORK_DIR]
# DATA_DIR holds the Marian and BART tokenizer files (see tools/bench_bart_tasks.py). Makes and
# converts the model folders into WORK_DIR on first use (about two minutes); keep WORK_DIR to skip
# that the next time. The raw JSON lines go to WORK_DIR/results.jsonl.
#
# Settings (environment):
#   ROUNDS       rounds of every measurement (default 2)
#   TEXTS        texts generated per measurement, the same on both sides (default 4)
#   ZS_REPEATS   timed zero-shot passes of five labels per measurement (default 1)
#   TORCH_THREADS  torch's thread counts tried at all processors (default "2,4,8", at most nproc)
#   TORCH_BLAS   OpenBLAS forms for torch, space-separated: "serial" (the system's build with
#                OPENBLAS_NUM_THREADS=1: torch's own threads only), "openmp" (the OpenMP build of
#                libopenblas0-openmp, loaded through LD_LIBRARY_PATH for the torch processes only,
#                sharing torch's threads), "system" (as update-alternatives selects: the pthread
#                build, whose own threads compete with torch's). Default "serial openmp" ("serial"
#                alone when the OpenMP build is not installed). At all processors each form is
#                run; at one processor the first (at one thread they are the same).
# Torch waits passively (OMP_WAIT_POLICY=PASSIVE), computes under torch.inference_mode(), at one
# thread under taskset -c 0, and at all processors reports each thread count (the table takes the
# best). Needs the system Python with torch and sentencepiece.
set -eu
build=$1
data=$2
work=${3:-$(mktemp -d)}
rounds=${ROUNDS:-2}
texts=${TEXTS:-4}
zs_repeats=${ZS_REPEATS:-1}
all=$(nproc)
threads=""
for t in $(echo "${TORCH_THREADS:-2,4,8}" | tr , ' '); do
  [ "$t" -le "$all" ] && threads="$threads${threads:+,}$t"
done
[ -n "$threads" ] || threads=$all
openmp_dir="/usr/lib/$(uname -m)-linux-gnu/openblas-openmp"
if [ -z "${TORCH_BLAS:-}" ]; then
  if [ -f "$openmp_dir/libblas.so.3" ]; then TORCH_BLAS="serial openmp"; else TORCH_BLAS=serial; fi
fi
first_form=${TORCH_BLAS%% *}
src=$(cd "$(dirname "$0")/../../../../.." && pwd)
bench="$build/bench/draventa/pkg/tasks/bart/draventa_tasks_bart_bench"
tool="$src/tools/bench_bart_tasks.py"
gen="$work/gen"
zs="$work/zs"
results="$work/results.jsonl"
mkdir -p "$work"
[ -f "$gen/beam4/config.json" ] || /usr/bin/python3 "$tool" make-generation "$gen" "$data"
[ -f "$zs/config.json" ] || /usr/bin/python3 "$tool" make-zeroshot "$zs" "$data"
for d in "$gen/greedy" "$gen/beam4" "$zs"; do
  [ -f "$d/mirel_model.bin" ] || "$bench" convert "$d" >/dev/null 2>&1
done
[ -f "$zs/ids.json" ] || "$bench" zeroshot "$zs" 0 >/dev/null 2>&1

# The JSON result lines of a command's output, also kept in the results file; its last lines when
# it gave none.
json() {
  out=$(cat)
  if printf '%s\n' "$out" | grep -q '^{"engine"'; then
    printf '%s\n' "$out" | grep '^{"engine"' | tee -a "$results"
  else
    printf 'no result; the output ended with:\n%s\n' "$(printf '%s\n' "$out" | tail -n 3)" >&2
  fi
}
# torch FORM PIN ARGS...: the tool under the OpenBLAS form.
torch() {
  form=$1
  shift
  case "$form" in
    openmp) LD_LIBRARY_PATH="$openmp_dir" $pin /usr/bin/python3 "$tool" "$@" ;;
    serial) OPENBLAS_NUM_THREADS=1 $pin /usr/bin/python3 "$tool" "$@" ;;
    system) $pin /usr/bin/python3 "$tool" "$@" ;;
    *) echo "unknown TORCH_BLAS form $form" >&2; exit 2 ;;
  esac
}
export OMP_WAIT_POLICY=PASSIVE
: >"$results"
echo "torch OpenBLAS form(s): $TORCH_BLAS; torch threads at all processors: $threads"
i=1
while [ "$i" -le "$rounds" ]; do
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "== round $i: load $load"
  echo "{\"round\": $i, \"load\": \"$load\"}" >>"$results"
  for cpus in one all; do
    if [ "$cpus" = one ]; then
      pin="taskset -c 0"; tt=1; forms=$first_form
    else
      pin=""; tt=$threads; forms=$TORCH_BLAS
    fi
    echo "-- $cpus processor(s)"
    for b in greedy beam4; do
      $pin "$bench" generation "$gen/$b" "$gen/texts.json" "$texts" 2>&1 | json
    done
    for form in $forms; do
      torch "$form" torch-generation "$gen" "$tt" "$texts" 2>&1 | json
    done
    $pin "$bench" zeroshot "$zs" "$zs_repeats" 2>&1 | json
    for form in $forms; do
      torch "$form" torch-zeroshot "$zs" "$tt" "$zs_repeats" 2>&1 | json
    done
  done
  i=$((i + 1))
done
# Our zero-shot peak once more with glibc's own arena count (eight per processor).
MALLOC_ARENA_MAX=$((8 * all)) "$bench" zeroshot "$zs" "$zs_repeats" 2>&1 | json
echo
/usr/bin/python3 "$tool" summary "$results"
