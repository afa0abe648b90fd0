#!/bin/sh
# Generation and conversion benchmark of a Marian-shaped random model at the real size (6 + 6
# layers, d_model 512, 8 heads, FFN 2048, 58,101 tokens) against the torch reference
# (tools/bart_reference.py, decoding with its own key/value cache, batched over the beams).
#   bench/draventa/pkg/models/bart/run_generation_bench.sh BUILD_DIR [WORK_DIR] [INPUTS] [NEW_TOKENS]
# BUILD_DIR is a Release build with benchmarks; INPUTS (default 50) of the 50 inputs are decoded
# greedily and with 4 beams for exactly NEW_TOKENS (default 64) steps, at one processor
# (taskset -c 0) and at all, each engine right after the other. torch runs at one processor
# with one thread, and at all processors both with its own threads (BLAS single-threaded) and
# with BLAS threads (torch single-threaded), since the pthread build of OpenBLAS oversubscribes
# the processors otherwise. Needs the system Python with torch.
set -eu
build=$1
work=${2:-$(mktemp -d)}
count=${3:-50}
new=${4:-64}
src=$(cd "$(dirname "$0")/../../../../.." && pwd)
bin="$build/bench/draventa/pkg/models/bart/draventa_models_bart_bench"
py="/usr/bin/python3 $src/tools/bench_bart_model.py"
all=$(nproc)
mkdir -p "$work"
[ -f "$work/pytorch_model.bin" ] || $py make "$work"
ls -l "$work/pytorch_model.bin"
uptime
echo "== conversion"
"$bin" convert "$work" 2>/dev/null | tail -1
/usr/bin/python3 -c "
import json; i = json.load(open('$work/inputs.json'))[:$count]
json.dump(i, open('$work/inputs_bench.json', 'w'))"
mkdir -p "$work/torch"
ln -sf "$work/pytorch_model.bin" "$work/torch/pytorch_model.bin"
cp "$work/config.json" "$work/torch/config.json"
cp "$work/inputs_bench.json" "$work/torch/inputs.json"
for beams in 1 4; do
  echo "== $beams beam(s), 1 processor"; uptime
  taskset -c 0 "$bin" decode "$work" "$work/inputs_bench.json" $beams $new
  OPENBLAS_NUM_THREADS=1 taskset -c 0 $py torch "$work/torch" $beams $new 1
  echo "== $beams beam(s), $all processors"; uptime
  "$bin" decode "$work" "$work/inputs_bench.json" $beams $new
  OPENBLAS_NUM_THREADS=1 $py torch "$work/torch" $beams $new $all
  OPENBLAS_NUM_THREADS=$all $py torch "$work/torch" $beams $new 1
done
