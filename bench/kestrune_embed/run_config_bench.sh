#!/bin/sh
# Time and peak memory of the embedding command when the model folder's "tokenizer_config.json"
# is large, on the tiny BERT fixture (the folder's other files are used as they are):
#   bench/kestrune_embed/run_config_bench.sh KESTRUNE_EMBED [WORK_DIR [SHAPE...]]
# Shapes: the fixture's keys followed by 150,000 and by 310,000 more keys (1.69 MB, 3.49 MB);
# files just under the configuration size bound (16 MiB) made of keys, of empty arrays (the most
# tree nodes per byte) and of one long string; and one byte over the bound. Each run is capped
# (4 GiB of address space, 300 s). Prints one line per shape: size, wall time, peak RSS, outcome.
set -eu
bin=$1
work=${2:-$(mktemp -d)}
shift $(($# < 2 ? $# : 2))
shapes=${*:-keys150k keys310k keys-largest arrays-largest string-largest over-bound}
src=$(cd "$(dirname "$0")/../.." && pwd)
home="$work/home"
model="$home/.kestrune/models/sentence-transformers/all-MiniLM-L6-v2"
mkdir -p "$model"
for f in config.json pytorch_model.bin vocab.txt; do
  cp "$src/tests/fixtures/bert/bert_model/$f" "$model/$f"
done
cp "$src/tests/fixtures/bert/bert_model/tokenizer_config.json" "$model/tokenizer_config.json"
HOME="$home" "$bin" "warm up" >/dev/null 2>&1  # converts the checkpoint once

bound=16777216
make_file() {  # shape, output
  python3 - "$1" "$2" "$bound" <<'PY'
import sys
shape, out, bound = sys.argv[1], sys.argv[2], int(sys.argv[3])
head = '{"do_lower_case": true, "model_max_length": 16,\n'
def keys(n, width=6):
    # width + 5 bytes a key, a line break after every fourth (11.25 bytes a key for 6 digits).
    return "".join('"%0*d":0,' % (width, i) + ("\n" if i % 4 == 3 else "") for i in range(n))
if shape == "keys150k":
    body = head + keys(150000)
elif shape == "keys310k":
    body = head + keys(310000)
elif shape == "keys-largest":
    body = head + keys((bound - len(head) - 2) * 4 // 49, 7)
elif shape == "arrays-largest":
    n = (bound - len(head) - 20) // 3
    body = head + '"x": [' + "[]," * (n - 1) + "[]]"
elif shape == "string-largest":
    body = head + '"x": "' + "a" * (bound - len(head) - 20) + '"'
elif shape == "over-bound":
    body = head + '"x": "' + "a" * (bound - len(head) - 8) + '"'
body = body.rstrip(",\n") + "}"
if shape == "over-bound":
    body += " " * (bound + 1 - len(body))
else:
    body += " " * (bound - len(body)) if shape.endswith("largest") else ""
open(out, "w").write(body)
PY
}

for shape in $shapes; do
  make_file "$shape" "$model/tokenizer_config.json"
  size=$(wc -c < "$model/tokenizer_config.json")
  if HOME="$home" /usr/bin/time -o "$work/time.txt" -f "%e %M" timeout 300 \
      prlimit --as=$((4 << 30)) "$bin" "The cat sat on the mat." >/dev/null 2>"$work/err.txt"; then
    outcome=ok
  else
    outcome="failed: $(tail -n 1 "$work/err.txt" | cut -c1-120)"
    grep -q '^Command exited with non-zero status 124' "$work/time.txt" && outcome="stopped after 300 s"
  fi
  set -- $(tail -n 1 "$work/time.txt")
  printf '%-15s %9d bytes  %7.2f s  %7.1f MB  %s\n' "$shape" "$size" "$1" "$(($2 / 1024)).$(($2 % 1024 * 10 / 1024))" "$outcome"
done
