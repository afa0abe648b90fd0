#!/bin/sh
# Generation and conversion benchmark of a Marian-shaped random model at the real size (6 + 6
# layers, d_model 512, 8 heads, FFN 2048, 58,101 tokens) against the torch reference
# (tools/bart_reference.py, decoding with its own key/value cache, batched over the beams).
#   bench/draventa/pkg/models/bart/run_generation_bench.sh BUILD_DIR [WORK_DIR] [ROUNDS] [PER_ROUND] [NEW_TOKENS]
# BUILD_DIR is a Release build with benchmarks; WORK_DIR keeps the model between runs. Needs the
# system Python with torch.
#
# 1. Conversion of the checkpoint: wall time and peak resident memory.
# 2. torch's setting at all processors, chosen on 2 inputs x 16 steps: 2, 4 or 8 threads, with
#    Debian's OpenMP build of OpenBLAS (through LD_LIBRARY_PATH, threads waiting passively) or its
#    pthread build (the system's choice) kept to one BLAS thread. At one processor torch runs one
#    thread with the faster of the two builds. OMP_WAIT_POLICY=PASSIVE throughout.
# 3. ROUNDS (default 2) rounds of PER_ROUND (default 10) inputs each, taken in turn from the 50
#    English-sized inputs (15 to 30 tokens; 5 rounds of 10 cover all 50): greedy and 4 beams, for
#    exactly NEW_TOKENS (default 64) steps per input, at one processor (taskset -c 0) and at all,
#    ours and torch right after each other, the order alternating between rounds.
# The defaults take about 10 minutes on a quiet 8-processor machine. The table sums all rounds.
set -eu
build=$1
work=${2:-$(mktemp -d)}
rounds=${3:-2}
per=${4:-10}
new=${5:-64}
src=$(cd "$(dirname "$0")/../../../../.." && pwd)
bin="$build/bench/draventa/pkg/models/bart/draventa_models_bart_bench"
py="/usr/bin/python3 $src/tools/bench_bart_model.py"
omp_blas=/usr/lib/x86_64-linux-gnu/openblas-openmp
all=$(nproc)
results="$work/results.jsonl"
mkdir -p "$work"
: > "$results"
export OMP_WAIT_POLICY=PASSIVE

# torch FORM INPUTS BEAMS THREADS [taskset prefix...]: one JSON line per beams/threads pair.
torch_run() {
  form=$1 inputs=$2 beams=$3 threads=$4
  shift 4
  if [ "$form" = openmp ]; then
    LD_LIBRARY_PATH=$omp_blas "$@" $py torch "$work" "$inputs" "$beams" "$new_steps" "$threads"
  else
    OPENBLAS_NUM_THREADS=1 "$@" $py torch "$work" "$inputs" "$beams" "$new_steps" "$threads"
  fi
}
# record CPUS ROUND SETTING < JSON lines: appends them to the results, tagged.
record() {
  while read -r line; do
    echo "{\"cpus\": \"$1\", \"round\": $2, \"setting\": \"$3\", \"run\": $line}" >> "$results"
    echo "  $1 CPU(s), $3: $line"
  done
}

[ -f "$work/pytorch_model.bin" ] || $py make "$work"
echo "checkpoint: $(stat -L -c %s "$work/pytorch_model.bin") bytes; load: $(uptime | sed 's/.*load/load/')"
echo "== conversion"
/usr/bin/time -f '%e %M' -o "$work/convert.time" "$bin" convert "$work" > /dev/null 2>&1
read -r convert_s convert_kb < "$work/convert.time"

echo "== torch settings (2 inputs x 16 steps; ms per step)"
/usr/bin/python3 -c "
import json; i = json.load(open('$work/inputs.json'))
json.dump(i[:2], open('$work/calibration.json', 'w'))"
new_steps=16
: > "$work/calibration.jsonl"
for form in openmp pthread; do
  torch_run $form "$work/calibration.json" 1,4 1 taskset -c 0 |
    sed "s/^/{\"form\": \"$form\", \"cpus\": \"1\", \"run\": /; s/\$/}/" >> "$work/calibration.jsonl"
  torch_run $form "$work/calibration.json" 1,4 2,4,8 |
    sed "s/^/{\"form\": \"$form\", \"cpus\": \"all\", \"run\": /; s/\$/}/" >> "$work/calibration.jsonl"
done
# One line per beams and CPUs: BEAMS CPUS FORM THREADS, the fastest.
/usr/bin/python3 -c "
import json
best = {}
for line in open('$work/calibration.jsonl'):
    r = json.loads(line); run = r['run']
    print('  beams %d, %s CPU(s), %s, %d thread(s): %.1f' % (run['beams'], r['cpus'], r['form'], run['threads'], run['ms_per_step']))
    key = (run['beams'], r['cpus'])
    if key not in best or run['ms_per_step'] < best[key][0]:
        best[key] = (run['ms_per_step'], r['form'], run['threads'])
with open('$work/settings.txt', 'w') as f:
    for (beams, cpus), (_, form, threads) in sorted(best.items()):
        f.write('%d %s %s %d\n' % (beams, cpus, form, threads))
"
engines() { if [ $(($1 % 2)) -eq 0 ]; then echo ours torch; else echo torch ours; fi; }
setting() { awk -v b="$1" -v c="$2" '$1 == b && $2 == c { print $3, $4 }' "$work/settings.txt"; }

new_steps=$new
r=0
while [ "$r" -lt "$rounds" ]; do
  /usr/bin/python3 -c "
import json; i = json.load(open('$work/inputs.json'))
json.dump([i[(($r) * $per + k) % len(i)] for k in range($per)], open('$work/round.json', 'w'))"
  echo "== round $((r + 1)) of $rounds ($per inputs, $new steps each; $(uptime | sed 's/.*load/load/'))"
  for beams in 1 4; do
    set -- $(setting $beams 1)
    one_form=$1
    set -- $(setting $beams all)
    all_form=$1 all_threads=$2
    # Ours first in even rounds, torch first in odd ones; one processor first in even rounds.
    for turn in 1 2; do
      if [ $(((r + turn) % 2)) -eq 1 ]; then
        for engine in $(engines $r); do
          if [ $engine = ours ]; then
            taskset -c 0 "$bin" decode "$work" "$work/round.json" $beams $new | record 1 $r ours
          else
            torch_run "$one_form" "$work/round.json" $beams 1 taskset -c 0 |
              record 1 $r "$one_form BLAS, 1 thread"
          fi
        done
      else
        for engine in $(engines $r); do
          if [ $engine = ours ]; then
            "$bin" decode "$work" "$work/round.json" $beams $new | record all $r ours
          else
            torch_run "$all_form" "$work/round.json" $beams "$all_threads" |
              record all $r "$all_form BLAS, $all_threads threads"
          fi
        done
      fi
    done
  done
  r=$((r + 1))
done

echo "== summary ($(uptime | sed 's/.*load/load/'))"
/usr/bin/python3 - "$results" "$work/pytorch_model.bin" "$convert_s" "$convert_kb" "$all" <<'PY'
import collections, json, os, sys
results, checkpoint, convert_s, convert_kb, cpus = sys.argv[1:6]
size = os.path.getsize(checkpoint)
peak = int(convert_kb) * 1024
print("conversion: %.1f s, peak %.0f MB = %.2fx the checkpoint (%.0f MB)"
      % (float(convert_s), peak / 1e6, peak / size, size / 1e6))
total = collections.defaultdict(lambda: [0.0, 0, 0, set()])
for line in open(results):
    r = json.loads(line)
    run = r["run"]
    key = (run["beams"], r["cpus"], run["engine"])
    t = total[key]
    t[0] += run["seconds"]
    t[1] += run["steps"]
    t[2] += run["tokens_per_second"] * run["seconds"]
    t[3].add(r["setting"])
print("| beams | CPUs | ours ms/step | ours tokens/s | torch ms/step | torch tokens/s | torch setting | ours vs torch |")
print("|---|---|---|---|---|---|---|---|")
for beams in (1, 4):
    for c in ("1", "all"):
        o, t = total.get((beams, c, "kestrune")), total.get((beams, c, "torch"))
        if not o or not t:
            continue
        cells = []
        for s in (o, t):
            cells += ["%.1f" % (1000 * s[0] / s[1]), "%.1f" % (s[2] / s[0])]
        print("| %d | %s | %s | %s | %s | %s | %s | %.2fx |" % (
            beams, c if c == "1" else "all " + cpus, *cells, ", ".join(sorted(t[3])),
            (t[0] / t[1]) / (o[0] / o[1])))
PY
