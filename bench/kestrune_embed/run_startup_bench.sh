#!/bin/sh
# Start-up time and memory of the embedding command on a model folder shaped like its real model
# (6 layers, hidden 384, 12 heads, the 30,522-word uncased vocabulary, random weights):
#   bench/kestrune_embed/run_startup_bench.sh BUILD_DIR [WORK_DIR] [RUNS]
# The first run converts the checkpoint; the timed runs then find the model converted. Reports
# the median wall time and user+sys time of `kestrune_embed " "` (loads the model and the
# tokenizers, encodes nothing) and the peak resident memory of a 20-sentence paragraph next to
# the model file's size. Needs the system Python with torch (to write the checkpoint).
set -eu
build=$1
work=${2:-$(mktemp -d)}
runs=${3:-10}
src=$(cd "$(dirname "$0")/../.." && pwd)
bin="$build/cmd/kestrune_embed/kestrune_embed"
model="$work/home/.kestrune/models/sentence-transformers/all-MiniLM-L6-v2"
if [ ! -f "$model/pytorch_model.bin" ]; then
  /usr/bin/python3 "$src/tools/bench_embed_model.py" make "$model"
fi
if [ ! -f "$model/mirel_model.bin" ]; then
  HOME="$work/home" "$bin" " " >/dev/null 2>&1
fi
paragraph="The quick brown fox jumps over the lazy dog. Dr. Smith arrived at 5 p.m. on Tuesday.
Embeddings map sentences to vectors of numbers. It rained all day in the valley, and the river
rose. Why would anyone doubt the results? The committee approved the budget after a long debate.
She said, \"We will meet again soon.\" Prices rose by 3.5% in the last quarter. Machine learning
models need careful evaluation. The museum opened a new wing for modern art. He runs every
morning before work. Unbelievable! The train to Zurich leaves at noon. Children played in the
park until sunset. Some words, like antidisestablishmentarianism, are long. The server returned
an unexpected error. A small village lies beyond the hills. They signed the contract on January
3, 2021. Please keep the door closed. The end is near, but not yet here."
times="$work/times.txt"
: > "$times"
i=0
while [ "$i" -lt "$runs" ]; do
  HOME="$work/home" /usr/bin/time -a -o "$times" -f "empty %e %U %S %M" "$bin" " " >/dev/null 2>&1
  HOME="$work/home" /usr/bin/time -a -o "$times" -f "paragraph %e %U %S %M" "$bin" "$paragraph" \
    >/dev/null 2>&1
  i=$((i + 1))
done
/usr/bin/python3 - "$times" "$model/mirel_model.bin" <<'PY'
import os, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    kind, wall, user, sys_, rss = line.split()
    rows.setdefault(kind, []).append((float(wall), float(user) + float(sys_), int(rss)))
size = os.path.getsize(sys.argv[2]) / 2**20
for kind, v in rows.items():
    print(f"{kind:9s}: median wall {statistics.median(x[0] for x in v):.3f} s, "
          f"median user+sys {statistics.median(x[1] for x in v):.3f} s, "
          f"peak RSS {max(x[2] for x in v) / 1024:.1f} MB (model file {size:.1f} MB), {len(v)} runs")
PY
