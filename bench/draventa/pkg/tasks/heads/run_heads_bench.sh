#!/bin/sh
# The three BERT task heads side by side with the same heads in PyTorch, at one usable processor
# (taskset -c 0) and at all processors:
#   bench/draventa/pkg/tasks/heads/run_heads_bench.sh BUILD_DIR [WORK_DIR] [REPEATS]
# Makes the real-shaped random model folders on first use (tools/bench_heads_model.py make),
# dumps the C++ results once for the comparison, then runs each side REPEATS times (default 2),
# interleaved. PyTorch waits passively (OMP_WAIT_POLICY=PASSIVE) and runs at 1 thread on one
# processor and at 1, 2, 4 and all threads on all processors; take its best. Its BLAS gets the same
# thread count (OPENBLAS_NUM_THREADS: Debian's default OpenBLAS is the pthread build, whose own
# threads otherwise oversubscribe the processors). Needs the system Python with torch.
set -eu
build=$1
work=${2:-$(mktemp -d)}
repeats=${3:-2}
src=$(cd "$(dirname "$0")/../../../../.." && pwd)
bench="$build/bench/draventa/pkg/tasks/heads/draventa_tasks_heads_bench"
tool="$src/tools/bench_heads_model.py"
model="$work/model"
[ -f "$model/checkpoint.bin" ] || /usr/bin/python3 "$tool" make "$model"
export KESTRUNE_BENCH_HEADS="$model"
quiet() { grep -v '"level":"debug"' | grep -E 'BM_|pytorch' || true; }
KESTRUNE_BENCH_DUMP="$work/dump.json" "$bench" --benchmark_filter=none 2>&1 | quiet
all=$(nproc)
export OMP_WAIT_POLICY=PASSIVE
i=0
while [ "$i" -lt "$repeats" ]; do
  echo "== round $((i + 1)): load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "-- one processor"
  taskset -c 0 "$bench" 2>&1 | quiet
  OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 taskset -c 0 \
    /usr/bin/python3 "$tool" torch "$model" "$work/dump.json" 1 2>&1 | quiet
  echo "-- all $all processors"
  "$bench" 2>&1 | quiet
  for t in 1 2 4 "$all"; do
    OPENBLAS_NUM_THREADS=$t OMP_NUM_THREADS=$t \
      /usr/bin/python3 "$tool" torch "$model" "$work/dump.json" "$t" 2>&1 | quiet
  done
  i=$((i + 1))
done
