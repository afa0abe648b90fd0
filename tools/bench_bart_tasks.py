#!/usr/bin/python3
"""Benchmark helpers of the text-generation and zero-shot tasks: real-size random model folders
with real tokenizer files, and the same work done in torch (tools/bart_reference.py).

    tools/bench_bart_tasks.py make-generation FOLDER DATA_DIR
        The Marian-shaped model of tools/bench_bart_model.py (6 + 6 layers, d_model 512, 58,101
        words) with "source.spm" and "vocab.json" of the Marian en-mg model from DATA_DIR, in
        FOLDER/greedy and FOLDER/beam4 (the same checkpoint; "num_beams" 1 and 4, "max_length"
        32), and FOLDER/texts.json: 20 English sentences.
    tools/bench_bart_tasks.py make-zeroshot FOLDER DATA_DIR
        A BART-large-shaped sequence-classification model (12 + 12 layers, d_model 1024, 16 heads,
        FFN 4096, 50,265 words; labels contradiction, neutral, entailment) with "vocab.json" and
        "merges.txt" of BART from DATA_DIR.
    tools/bench_bart_tasks.py torch-generation FOLDER THREADS COUNT
        At each thread count of the comma-separated list THREADS, greedy and then 4 beams: one
        text untimed, then the first COUNT texts, each tokenized (python3-sentencepiece), decoded
        with the system's beam search and detokenized; one JSON line per thread count and beam
        count with texts per second, the OpenBLAS form loaded, load time and peak memory.
    tools/bench_bart_tasks.py torch-zeroshot FOLDER THREADS REPEATS
        At each thread count of THREADS: one label untimed, then REPEATS passes scoring the premise
        against the five labels (single and joint: the same five forward passes, batched here);
        one JSON line per thread count with labels per second, load time and peak memory.
    tools/bench_bart_tasks.py summary RESULTS
        The side-by-side table of the JSON lines of a run (run_bart_tasks_bench.sh).
DATA_DIR holds marian-opus-mt-en-mg-source.spm, marian-opus-mt-en-mg-vocab.json, bart-vocab.json
and bart-merges.txt. Needs python3-torch and python3-sentencepiece.
"""
import json
import os
import shutil
import sys
import time

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_bart_model  # noqa: E402
from bart_reference import Reference  # noqa: E402

TEXTS = [
    "The committee approved the new budget after a long debate on Tuesday.",
    "Heavy rain is expected across the northern regions later this week.",
    "She opened the window and listened to the birds in the garden.",
    "The museum will stay open until nine in the evening during the summer.",
    "Researchers found that the new material conducts heat very efficiently.",
    "Our train was delayed by almost an hour because of a signal failure.",
    "He spent the weekend repairing the old bicycle in his garage.",
    "The company plans to hire two hundred engineers next year.",
    "Children in the village walk three kilometres to reach their school.",
    "The recipe calls for fresh tomatoes, garlic and a little olive oil.",
    "Farmers hope the early frost will not damage this year's harvest.",
    "The library has added thousands of digital books to its collection.",
    "A small boat was seen near the coast shortly before sunset.",
    "The new bridge will connect the two halves of the city by spring.",
    "Most visitors come to the island for its quiet beaches and forests.",
    "The orchestra rehearsed the symphony for the last time before the concert.",
    "Doctors advise drinking plenty of water during the hottest days.",
    "The old map showed a road that no longer exists today.",
    "Volunteers collected more than a ton of plastic from the river banks.",
    "The meeting ended with an agreement to continue the talks next month.",
]
PREMISE = ("The central bank raised interest rates again on Thursday, saying that prices for food, "
           "fuel and housing kept rising faster than expected this spring. Officials expect one more "
           "rise before the summer holidays begin.")
LABELS = ["economy", "sports", "politics", "weather", "science"]
TEMPLATE = "This example is {}."


def make_generation(folder, data):
    base = os.path.join(folder, "base")
    if not os.path.exists(os.path.join(base, "pytorch_model.bin")):
        bench_bart_model.make(base)
    with open(os.path.join(base, "config.json")) as f:
        cfg = json.load(f)
    for name, beams in (("greedy", 1), ("beam4", 4)):
        out = os.path.join(folder, name)
        os.makedirs(out, exist_ok=True)
        target = os.path.join(out, "pytorch_model.bin")
        if not os.path.exists(target):
            os.link(os.path.join(base, "pytorch_model.bin"), target)
        shutil.copy(os.path.join(data, "marian-opus-mt-en-mg-source.spm"), os.path.join(out, "source.spm"))
        shutil.copy(os.path.join(data, "marian-opus-mt-en-mg-vocab.json"), os.path.join(out, "vocab.json"))
        with open(os.path.join(out, "config.json"), "w") as f:
            json.dump(dict(cfg, num_beams=beams, max_length=32), f, indent=2)
    with open(os.path.join(folder, "texts.json"), "w") as f:
        json.dump(TEXTS, f, indent=1)


def make_zeroshot(folder, data):
    os.makedirs(folder, exist_ok=True)
    vocab, d, ffn, layers, heads, max_pos = 50265, 1024, 4096, 12, 16, 1024
    g = torch.Generator().manual_seed(50265)

    def rnd(*shape, std=0.02):
        return torch.randn(*shape, generator=g) * std

    sd = {}
    shared = rnd(vocab, d, std=0.05)
    sd["model.shared.weight"] = shared
    for side in ("encoder", "decoder"):
        sd["model.%s.embed_tokens.weight" % side] = shared
        sd["model.%s.embed_positions.weight" % side] = rnd(max_pos + 2, d)
        sd["model.%s.layernorm_embedding.weight" % side] = 1 + rnd(d)
        sd["model.%s.layernorm_embedding.bias" % side] = rnd(d)
        for layer in range(layers):
            pre = "model.%s.layers.%d" % (side, layer)
            attns = ["self_attn"] + (["encoder_attn"] if side == "decoder" else [])
            for a in attns:
                for part in ("k_proj", "v_proj", "q_proj", "out_proj"):
                    sd["%s.%s.%s.weight" % (pre, a, part)] = rnd(d, d, std=0.03)
                    sd["%s.%s.%s.bias" % (pre, a, part)] = rnd(d)
                sd["%s.%s_layer_norm.weight" % (pre, a)] = 1 + rnd(d)
                sd["%s.%s_layer_norm.bias" % (pre, a)] = rnd(d)
            sd[pre + ".fc1.weight"], sd[pre + ".fc1.bias"] = rnd(ffn, d, std=0.03), rnd(ffn)
            sd[pre + ".fc2.weight"], sd[pre + ".fc2.bias"] = rnd(d, ffn, std=0.03), rnd(d)
            sd[pre + ".final_layer_norm.weight"] = 1 + rnd(d)
            sd[pre + ".final_layer_norm.bias"] = rnd(d)
    sd["final_logits_bias"] = torch.zeros(1, vocab)
    sd["classification_head.dense.weight"] = rnd(d, d, std=0.05)
    sd["classification_head.dense.bias"] = rnd(d)
    sd["classification_head.out_proj.weight"] = rnd(3, d, std=0.05)
    sd["classification_head.out_proj.bias"] = rnd(3)
    torch.save(sd, os.path.join(folder, "pytorch_model.bin"))
    labels = ["contradiction", "neutral", "entailment"]
    cfg = {
        "architectures": ["BartForSequenceClassification"], "model_type": "bart",
        "activation_function": "gelu", "d_model": d, "encoder_layers": layers,
        "decoder_layers": layers, "encoder_attention_heads": heads, "decoder_attention_heads": heads,
        "encoder_ffn_dim": ffn, "decoder_ffn_dim": ffn, "max_position_embeddings": max_pos,
        "vocab_size": vocab, "pad_token_id": 1, "bos_token_id": 0, "eos_token_id": 2,
        "decoder_start_token_id": 2, "normalize_before": False, "normalize_embedding": True,
        "add_final_layer_norm": False, "static_position_embeddings": False,
        "scale_embedding": False, "is_encoder_decoder": True, "_num_labels": 3,
        "id2label": {str(i): l for i, l in enumerate(labels)},
        "label2id": {l: i for i, l in enumerate(labels)},
    }
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    shutil.copy(os.path.join(data, "bart-vocab.json"), os.path.join(folder, "vocab.json"))
    shutil.copy(os.path.join(data, "bart-merges.txt"), os.path.join(folder, "merges.txt"))


def blas_form():
    """The OpenBLAS build this process loaded (openmp, pthread or serial), with its thread cap."""
    form = "other"
    with open("/proc/self/maps") as f:
        for line in f:
            for name in ("openblas-openmp", "openblas-pthread", "openblas-serial"):
                if name in line:
                    form = name.split("-")[1]
    cap = os.environ.get("OPENBLAS_NUM_THREADS")
    return form + ("" if cap is None else ",OPENBLAS_NUM_THREADS=%s" % cap)


def peak_rss_mb():
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def thread_counts(text):
    return [int(t) for t in text.split(",") if t]


def torch_generation(folder, threads, count):
    """Both beam counts (the greedy and beam4 folders share one checkpoint and "max_length") at
    each thread count: one text first, untimed, then the first COUNT texts."""
    import sentencepiece as spm
    model = os.path.join(folder, "greedy")
    with open(os.path.join(model, "config.json")) as f:
        cfg = json.load(f)
    with open(os.path.join(model, "vocab.json"), encoding="utf-8") as f:
        vocab = json.load(f)
    terms = {i: t for t, i in vocab.items()}
    with open(os.path.join(folder, "texts.json")) as f:
        texts = json.load(f)[:count]
    sp = spm.SentencePieceProcessor(model_file=os.path.join(model, "source.spm"))
    start = time.time()
    ref = Reference(torch.load(os.path.join(model, "pytorch_model.bin")), cfg, torch.float32)
    load_seconds = time.time() - start
    special = {cfg["eos_token_id"], cfg["pad_token_id"], cfg["bos_token_id"], cfg["decoder_start_token_id"]}
    unk = vocab["<unk>"]

    def run(text, beams):
        ids = [vocab.get(p, unk) for p in sp.encode(text, out_type=str)] + [cfg["eos_token_id"]]
        hyps = ref.generate(ids, beams)
        return [sp.decode_pieces([terms[i] for i in seq if i not in special and i in terms])
                for seq, _ in hyps]

    with torch.inference_mode():
        for n in threads:
            torch.set_num_threads(n)
            for beams in (1, 4):
                run(texts[0], beams)
                start = time.time()
                for t in texts:
                    run(t, beams)
                seconds = time.time() - start
                print(json.dumps({"engine": "torch", "task": "generation", "beams": beams,
                                  "threads": n, "blas": blas_form(), "texts": len(texts),
                                  "seconds": round(seconds, 3),
                                  "texts_per_second": round(len(texts) / seconds, 3),
                                  "load_seconds": round(load_seconds, 3),
                                  "peak_rss_MB": round(peak_rss_mb(), 1)}), flush=True)


def bpe_ids(folder):
    """The BART ids of the premise and hypotheses, as written by the C++ benchmark."""
    with open(os.path.join(folder, "ids.json")) as f:
        return json.load(f)


def torch_zeroshot(folder, threads, repeats):
    """At each thread count: one label first, untimed, then REPEATS passes."""
    with open(os.path.join(folder, "config.json")) as f:
        cfg = json.load(f)
    ids = bpe_ids(folder)
    start = time.time()
    ref = Reference(torch.load(os.path.join(folder, "pytorch_model.bin")), cfg, torch.float32)
    load_seconds = time.time() - start
    load_rss = peak_rss_mb()
    premise, hyps = ids["premise"], ids["hypotheses"]
    # Hypotheses of one length go through in one batch (no padding needed).
    groups = {}
    for h in hyps:
        groups.setdefault(len(h), []).append(premise + h)
    batches = [torch.tensor(g) for g in groups.values()]
    entail, contra = cfg["label2id"]["entailment"], cfg["label2id"]["contradiction"]

    def scores(batches=batches):
        all_logits = []
        for batch in batches:
            shifted = torch.cat([batch[:, -1:], batch[:, :-1]], dim=1)
            states = ref.decode(ref.encode(batch), shifted, 0)[0][:, -1]
            hidden = torch.tanh(ref.lin(states, "classification_head.dense"))
            all_logits.append(ref.lin(hidden, "classification_head.out_proj"))
        logits = torch.cat(all_logits)
        single = torch.softmax(logits[:, [entail, contra]], dim=1)[:, 0]
        joint = torch.softmax(logits[:, entail], dim=0)
        return single, joint

    file_mb = os.path.getsize(os.path.join(folder, "pytorch_model.bin")) / (1024.0 * 1024.0)
    with torch.inference_mode():
        for n in threads:
            torch.set_num_threads(n)
            scores([batches[0][:1]])  # one label, untimed: the thread pool at its size
            start = time.time()
            for _ in range(repeats):
                scores()
            seconds = time.time() - start
            labels = repeats * len(hyps)
            print(json.dumps({"engine": "torch", "task": "zeroshot", "threads": n,
                              "blas": blas_form(), "labels": labels, "seconds": round(seconds, 3),
                              "labels_per_second": round(labels / seconds, 3),
                              "load_seconds": round(load_seconds, 3),
                              "load_peak_rss_MB": round(load_rss, 1),
                              "peak_rss_MB": round(peak_rss_mb(), 1),
                              "model_file_MB": round(file_mb, 1)}), flush=True)


def summary(path):
    """The table of a run: for each measure, the best of the rounds on each side (torch: also the
    best of its thread counts), and how many times better this system does."""
    rows = [json.loads(line) for line in open(path) if line.startswith("{")]
    loads = [r["load"] for r in rows if "load" in r]

    def one_cpu(r):
        return r.get("processors", r.get("threads")) == 1

    def pick(engine, task, cpu1, pred=lambda r: True):
        return [r for r in rows if r.get("engine") == engine and r.get("task") == task and
                one_cpu(r) == cpu1 and pred(r)]

    def best(rs, key, low=False):
        if not rs:
            return None, None
        r = (min if low else max)(rs, key=lambda r: r[key])
        return r[key], r

    table = []
    for cpu1, cpus in ((True, "1"), (False, "all")):
        for beams in (1, 4):
            b = lambda r, beams=beams: r["beams"] == beams
            ours, _ = best(pick("kestrune", "generation", cpu1, b), "texts_per_second")
            theirs, tr = best(pick("torch", "generation", cpu1, b), "texts_per_second")
            table.append(("generation, %s, texts/s" % ("greedy" if beams == 1 else "4 beams"),
                          cpus, ours, theirs, tr, False))
        zo = pick("kestrune", "zeroshot", cpu1, lambda r: r.get("arena_max", 4) == 4)
        zt = pick("torch", "zeroshot", cpu1)
        theirs, tr = best(zt, "labels_per_second")
        for mode in ("single", "joint"):
            ours, _ = best(zo, "labels_per_second_" + mode)
            table.append(("zero-shot, %s, labels/s" % mode, cpus, ours, theirs, tr, False))
        ours, _ = best(zo, "load_seconds", low=True)
        theirs, tr = best(zt, "load_seconds", low=True)
        table.append(("zero-shot, load, s", cpus, ours, theirs, tr, True))
        over = lambda rs: [dict(r, over=r["peak_rss_MB"] - r["model_file_MB"]) for r in rs]
        ours, _ = best(over(zo), "over")
        theirs, tr = best(over(zt), "over")
        table.append(("zero-shot, peak MB over the model file", cpus, ours, theirs, tr, True))
    print("%-40s %4s %9s %9s %-28s %7s" % ("measure", "CPUs", "ours", "torch", "torch setting",
                                           "ratio"))
    for name, cpus, ours, theirs, tr, low in table:
        setting = "" if tr is None else "%d thr, %s" % (tr["threads"], tr["blas"])
        ratio = "-"
        if ours and theirs:
            ratio = "%.2fx" % (theirs / ours if low else ours / theirs)
        fmt = lambda v: "-" if v is None else "%.3g" % v
        print("%-40s %4s %9s %9s %-28s %7s" % (name, cpus, fmt(ours), fmt(theirs), setting, ratio))
    arenas = {r.get("arena_max") for r in rows if r.get("engine") == "kestrune"}
    print("ratio: how many times better ours is (rates ours/torch; load and memory torch/ours); "
          "best of %d round(s); load averages at the rounds' starts: %s; our allocator arena cap: %s"
          % (len(loads), ", ".join(loads), ", ".join(str(a) for a in sorted(arenas))))
    for r in rows:
        if r.get("engine") == "kestrune" and r.get("task") == "zeroshot" and r.get("arena_max") not in (None, 4):
            print("zero-shot with MALLOC_ARENA_MAX=%s, %d processor(s): peak %.1f MB over the model file"
                  % (r["arena_max"], r["processors"], r["peak_rss_MB"] - r["model_file_MB"]))


def main(argv):
    if len(argv) == 4 and argv[1] == "make-generation":
        make_generation(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "make-zeroshot":
        make_zeroshot(argv[2], argv[3])
    elif len(argv) == 5 and argv[1] == "torch-generation":
        torch_generation(argv[2], thread_counts(argv[3]), int(argv[4]))
    elif len(argv) == 5 and argv[1] == "torch-zeroshot":
        torch_zeroshot(argv[2], thread_counts(argv[3]), int(argv[4]))
    elif len(argv) == 3 and argv[1] == "summary":
        summary(argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
