#!/bin/sh
# Converts a model folder shaped like a 6-layer, 384-wide, 12-head BERT (30,522 words, ~90 MB
# checkpoint) and, on the same file, times `import torch; torch.load(...)` for comparison.
#   bench/draventa/pkg/converter/bert/run_convert_bench.sh BUILD_DIR [WORK_DIR]
# BUILD_DIR is a Release build with benchmarks. Needs the system Python with torch.
set -eu
build=$1
work=${2:-$(mktemp -d)}
src=$(cd "$(dirname "$0")/../../../../.." && pwd)
bin="$build/bench/draventa/pkg/converter/bert/draventa_converter_bert_bench"
mkdir -p "$work"
if [ ! -f "$work/pytorch_model.bin" ]; then
  /usr/bin/python3 "$src/tools/gen_checkpoint_fixtures.py" --bench "$work/pytorch_model.bin"
fi
cat > "$work/config.json" <<'JSON'
{"architectures": ["BertModel"], "hidden_act": "gelu", "hidden_size": 384, "intermediate_size": 1536,
 "max_position_embeddings": 512, "model_type": "bert", "num_attention_heads": 12,
 "num_hidden_layers": 6, "type_vocab_size": 2, "vocab_size": 30522, "layer_norm_eps": 1e-12}
JSON
/usr/bin/python3 -c "
terms = ['[PAD]', '[UNK]', '[CLS]', '[SEP]', '[MASK]']
terms += ['w%d' % i for i in range(30522 - len(terms))]
open('$work/vocab.txt', 'w').write('\n'.join(terms) + '\n')"
ls -l "$work/pytorch_model.bin"
echo "== conversion"
KESTRUNE_BERT_BENCH_DIR="$work" /usr/bin/time -f "wall %e s, peak RSS %M KB" "$bin" >/dev/null 2>"$work/convert.log" || { cat "$work/convert.log"; exit 1; }
tail -1 "$work/convert.log"
KESTRUNE_BERT_BENCH_DIR="$work" "$bin" 2>/dev/null | grep BM_ConvertBert
echo "== torch.load"
/usr/bin/time -f "wall %e s, peak RSS %M KB" /usr/bin/python3 -c "import torch; torch.load('$work/pytorch_model.bin')"
/usr/bin/python3 -c "
import time, torch
t = time.time(); torch.load('$work/pytorch_model.bin'); print('torch.load alone: %.3f s' % (time.time() - t))"
