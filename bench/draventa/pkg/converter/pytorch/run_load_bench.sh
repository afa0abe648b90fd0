#!/usr/bin/env bash
# Loads a BERT-shaped checkpoint (6 layers, 384 wide, 30,522 words, about 90 MB; made in /tmp if
# missing) with ParamsProvider, and times torch.load on the same file.
#   bench/draventa/pkg/converter/pytorch/run_load_bench.sh [CHECKPOINT] (BUILD=build/release)
set -euo pipefail
cd "$(dirname "$0")/../../../../.."
ckpt=${1:-/tmp/bert_6x384_pytorch_model.bin}
build=${BUILD:-build/release}
[ -f "$ckpt" ] || /usr/bin/python3 tools/gen_checkpoint_fixtures.py --bench "$ckpt"
cmake --build "$build" --target draventa_converter_pytorch_bench >/dev/null
bench="$build/bench/draventa/pkg/converter/pytorch/draventa_converter_pytorch_bench"
echo "checkpoint: $ckpt ($(stat -c %s "$ckpt") bytes)"

echo "== one load in a fresh process (float32 provider)"
KESTRUNE_CHECKPOINT="$ckpt" /usr/bin/time -f "ours: %e s wall, %M KiB peak RSS" \
  "$bench" --benchmark_filter=LoadFloat32 --benchmark_min_time=0 2>&1 | grep -E '^(ours|Load)'

echo "== repeated loads"
KESTRUNE_CHECKPOINT="$ckpt" "$bench" --benchmark_repetitions=3 --benchmark_min_time=0.5 \
  --benchmark_report_aggregates_only=true 2>&1 | grep -E 'Load'

echo "== torch"
/usr/bin/time -f "python3 -c 'import torch; torch.load(...)': %e s wall, %M KiB peak RSS" \
  /usr/bin/python3 -c "import torch; torch.load('$ckpt')"
/usr/bin/python3 - "$ckpt" <<'PY'
import sys, time, torch
best = min((lambda t0: (torch.load(sys.argv[1]), time.perf_counter() - t0)[1])(time.perf_counter())
           for _ in range(3))
print(f"torch.load alone (best of 3): {best:.3f} s")
PY
