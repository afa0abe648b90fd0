#!/usr/bin/env bash
# Runs the tokenizer benchmarks beside their peers, interleaved and repeated, on one thread:
# byte-level BPE Encode against the Rust tokenizers library (Node binding, tools/bpe_peer),
# sentence-piece Tokenize + TokensToIDs against libsentencepiece's Encode (linked into the
# benchmark program), and loading each tokenizer (time and peak memory).
#
# Usage: bench/wendrill/run_tokenizer_bench.sh [build folder] [rounds]
# Needs: the benchmarks built (Release), tools/bpe_peer installed (npm install), the shared data
# files beside the repository (or KESTRUNE_SHARED_DATA), python3.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
rounds=${2:-3}
data=${KESTRUNE_SHARED_DATA:-$(pwd)/../shared/data}
export KESTRUNE_SHARED_DATA=$data
export KESTRUNE_BENCH_TEXT=${KESTRUNE_BENCH_TEXT:-$build/bench_text}
[ -f "$KESTRUNE_BENCH_TEXT/english.txt" ] || tools/gen_bench_text.py "$KESTRUNE_BENCH_TEXT"
KESTRUNE_BENCH_TEXT=$(cd "$KESTRUNE_BENCH_TEXT" && pwd)
# The peer's batch encoding would use every processor; keep it on one thread.
export RAYON_NUM_THREADS=1 TOKENIZERS_PARALLELISM=false

bpe=$build/bench/wendrill/bpetokenizer/wendrill_bpetokenizer_bench
spm=$build/bench/draventa/pkg/tokenizers/sentencepiece/draventa_tokenizers_sentencepiece_bench
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  echo "== round $round"
  "$bpe" --benchmark_filter=Encode --benchmark_min_time=2s 2>/dev/null | grep BM_
  (cd bench/wendrill/bpetokenizer && node bpe_peer_bench.js "$data" "$KESTRUNE_BENCH_TEXT" 2)
  "$spm" --benchmark_filter='TokenizeAndIDs|PeerEncode' --benchmark_min_time=2s 2>/dev/null | grep BM_
done
echo "== loading"
"$bpe" --benchmark_filter=Load 2>/dev/null | grep BM_
"$spm" --benchmark_filter=Load 2>/dev/null | grep BM_
"$bpe" --load-memory
"$spm" --load-memory
"$spm" --load-memory-peer || true
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
