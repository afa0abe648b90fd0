#!/bin/sh
# Text generation (Marian-shaped, greedy and 4 beams) and zero-shot classification (BART-large-
# shaped, five labels, single and joint) through the tasks, side by side with torch, at one usable
# processor (taskset -c 0) and at all processors:
#   bench/draventa/pkg/tasks/bart/run_bart_tasks_bench.sh BUILD_DIR DATA_DIR [WORK_DIR] [REPEATS]
# DATA_DIR holds the Marian and BART tokenizer files (see tools/bench_bart_tasks.py). Makes and
# converts the model folders on first use, then runs each side REPEATS times (default 2),
# interleaved. Torch waits passively (OMP_WAIT_POLICY=PASSIVE); its generation runs the first
# TORCH_TEXTS texts only (default 2: the torch reference takes seconds per text). Needs the system
# Python with torch and sentencepiece.
set -eu
build=$1
data=$2
work=${3:-$(mktemp -d)}
repeats=${4:-2}
torch_texts=${TORCH_TEXTS:-2}
src=$(cd "$(dirname "$0")/../../../../.." && pwd)
bench="$build/bench/draventa/pkg/tasks/bart/draventa_tasks_bart_bench"
tool="$src/tools/bench_bart_tasks.py"
gen="$work/gen"
zs="$work/zs"
[ -f "$gen/beam4/config.json" ] || /usr/bin/python3 "$tool" make-generation "$gen" "$data"
[ -f "$zs/config.json" ] || /usr/bin/python3 "$tool" make-zeroshot "$zs" "$data"
for d in "$gen/greedy" "$gen/beam4" "$zs"; do
  [ -f "$d/mirel_model.bin" ] || "$bench" convert "$d" 2>/dev/null
done
quiet() { grep '^{"engine"' || true; }
all=$(nproc)
export OMP_WAIT_POLICY=PASSIVE
i=0
while [ "$i" -lt "$repeats" ]; do
  echo "== round $((i + 1)): load $(cut -d' ' -f1-3 /proc/loadavg)"
  for cpus in one all; do
    if [ "$cpus" = one ]; then pin="taskset -c 0"; threads=1; else pin=""; threads=$all; fi
    echo "-- $cpus processor(s)"
    for b in greedy beam4; do
      $pin "$bench" generation "$gen/$b" "$gen/texts.json" 2>&1 | quiet
      beams=1; [ "$b" = beam4 ] && beams=4
      $pin /usr/bin/python3 "$tool" torch-generation "$gen" "$beams" "$threads" "$torch_texts" 2>&1 | quiet
    done
    $pin "$bench" zeroshot "$zs" 3 2>&1 | quiet
    $pin /usr/bin/python3 "$tool" torch-zeroshot "$zs" "$threads" 3 2>&1 | quiet
  done
  i=$((i + 1))
done
