#!/usr/bin/python3
"""kestrune_embed beside ONNX Runtime and PyTorch on the same model and sentences, interleaved.

    bench/kestrune_embed/embed_bench.py BUILD_DIR WORK_DIR [ROUNDS]

WORK_DIR receives a model folder shaped like the real one (tools/bench_embed_model.py make), a
home folder whose model folder holds it, the C++ dump of word pieces and vectors, and the ONNX
export. Each round runs, one after the other:
  - kestrune_embed on the 200 sentences of the encoding bench (one text), on all processors and
    on one (taskset -c 0), and on one 60-word sentence, each minus the start-up time of
    `kestrune_embed " "` (the median of 3 runs each);
  - ONNX Runtime (bench/kestrune_embed/ort, `npm install --ignore-scripts` there first), batch 1
    and padded batches of 32 on all processors, batch 1 on one, the 60-word sentence's latency;
  - PyTorch batch 1 on all processors and on one (OpenMP threads waiting passively), and the
    largest difference between its vectors and ours;
  - the 60-word sentence in-process (BM_EncodeSingle of the encoding bench) on all processors.
After the rounds, the peak memory of kestrune_embed on 2,000 sentences (the 200 repeated ten
times, one argument each) beside the model file's size.
Prints every figure of every round, then the medians, and the load average before and after.
"""
import json
import os
import resource
import tempfile
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
SINGLE = ("During the long winter the small mountain village relied on a single narrow road that "
          "wound through the pine forest, and when heavy snow closed it for several days the "
          "families shared bread, firewood and news with one another while the children built a "
          "sled run behind the old stone church near the frozen river and laughed until late "
          "evening.")


def sentences():
    path = os.path.join(SRC, "bench/draventa/pkg/tasks/textencoding/bert/sentences.inc")
    with open(path) as f:
        return [json.loads(line.rstrip().rstrip(",")) for line in f if line.startswith('"')]


def wall(cmd, env, reps=3):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    build, work = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    os.makedirs(work, exist_ok=True)
    model = os.path.join(work, "m")
    home = os.path.join(work, "home")
    folder = os.path.join(home, ".kestrune/models/sentence-transformers/all-MiniLM-L6-v2")
    py = "/usr/bin/python3"
    tool = os.path.join(SRC, "tools/bench_embed_model.py")
    if not os.path.exists(os.path.join(model, "pytorch_model.bin")):
        subprocess.run([py, tool, "make", model], check=True)
    embed = os.path.join(build, "cmd/kestrune_embed/kestrune_embed")
    env = dict(os.environ, HOME=home)
    if not os.path.exists(os.path.join(folder, "mirel_model.bin")):
        os.makedirs(folder, exist_ok=True)
        for name in ("config.json", "pytorch_model.bin", "vocab.txt", "tokenizer_config.json"):
            subprocess.run(["cp", os.path.join(model, name), folder], check=True)
        subprocess.run([embed, " "], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
    dump = os.path.join(work, "dump.json")
    onnx = os.path.join(work, "m.onnx")
    inputs = os.path.join(work, "inputs.json")
    bench = os.path.join(build, "bench/draventa/pkg/tasks/textencoding/bert/"
                                "draventa_tasks_textencoding_bert_bench")
    bench_env = dict(os.environ, KESTRUNE_BENCH_MODEL=folder, KESTRUNE_BENCH_SINGLE=SINGLE)
    # The vectors of this build, which PyTorch's are compared with.
    subprocess.run([bench, "--benchmark_filter=none"], check=True, stdout=subprocess.DEVNULL,
                   env=dict(bench_env, KESTRUNE_BENCH_DUMP=dump))
    if not os.path.exists(inputs):
        subprocess.run([py, tool, "onnx", model, dump, onnx, inputs], check=True,
                       stderr=subprocess.DEVNULL)

    text = " ".join(sentences())
    out = subprocess.run([embed, text], env=env, capture_output=True, check=True).stdout
    records = len(json.loads(out))
    ort = ["node", os.path.join(HERE, "ort/ort_bench.js"), onnx, inputs]
    one = ["taskset", "-c", "0"]
    figures = {}

    def add(name, value, unit):
        figures.setdefault((name, unit), []).append(value)
        print(f"  {name}: {value:.1f} {unit}", flush=True)

    def ort_run(prefix, args):
        line = subprocess.run(prefix + ort + args, capture_output=True, text=True,
                              check=True).stdout
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        return fields

    print(f"load average before: {os.getloadavg()}", flush=True)
    for r in range(rounds):
        print(f"round {r + 1}", flush=True)
        for label, prefix in (("all CPUs", []), ("one CPU", one)):
            empty = wall(prefix + [embed, " "], env)
            full = wall(prefix + [embed, text], env)
            add(f"kestrune_embed {label}", records / (full - empty), "sent/s")
            fields = ort_run(prefix, ["auto", "b1", "3"])
            add(f"onnxruntime batch 1 {label}", float(fields["sentences_per_second"]), "sent/s")
            if not prefix:
                fields = ort_run(prefix, ["auto", "b32", "3"])
                add(f"onnxruntime batch 32 {label}", float(fields["sentences_per_second"]), "sent/s")
            line = subprocess.run(prefix + [py, tool, "torch", model, dump,
                                            "1" if prefix else str(os.cpu_count()), "2"],
                                  capture_output=True, text=True, check=True,
                                  env=dict(os.environ, OMP_WAIT_POLICY="PASSIVE")).stdout
            fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
            add(f"pytorch batch 1 {label}", float(fields["sentences_per_second"]), "sent/s")
            add("largest |difference| of the vectors from PyTorch's, x 1e-6",
                float(fields["max_abs_diff_vs_cpp"]) * 1e6, "")
        empty = wall([embed, " "], env, 5)
        single = wall([embed, SINGLE], env, 5)
        add("kestrune_embed 60-word sentence all CPUs", (single - empty) * 1000, "ms")
        fields = ort_run([], ["auto", "single", "3"])
        add("onnxruntime 60-word sentence all CPUs", float(fields["best_latency_ms"]), "ms")
        out = subprocess.run([bench, "--benchmark_filter=Single", "--benchmark_format=json"],
                             env=bench_env, capture_output=True, text=True, check=True).stdout
        add("kestrune 60-word sentence in-process all CPUs",
            json.loads(out)["benchmarks"][0]["real_time"], "ms")
        add("kestrune_embed start-up", empty * 1000, "ms")
    # Peak memory on a long input: every sentence one argument (a larger stack limit for them).
    resource.setrlimit(resource.RLIMIT_STACK, (256 << 20, resource.RLIM_INFINITY))
    model_file = os.path.join(folder, "mirel_model.bin")
    with tempfile.TemporaryFile() as out:
        r = subprocess.run(["/usr/bin/time", "-f", "%e %M", embed] + sentences() * 10, stdout=out,
                           stderr=subprocess.PIPE, env=env, check=True)
    seconds, kb = r.stderr.decode().strip().splitlines()[-1].split()
    print(f"load average after: {os.getloadavg()}")
    print(f"2,000 sentences: peak {int(kb) / 1024:.1f} MiB in {seconds} s; model file "
          f"{os.path.getsize(model_file) / 2**20:.1f} MiB")
    print(f"medians over {rounds} rounds ({records} records from the 200 sentences):")
    for (name, unit), values in figures.items():
        print(f"  {name}: {statistics.median(values):.1f} {unit}  (all: "
              + ", ".join(f"{v:.1f}" for v in values) + ")")


if __name__ == "__main__":
    main()
