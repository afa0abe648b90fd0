#!/usr/bin/python3
"""Task-head benchmark helpers: folders of the real-shaped random BERT (as tools/bench_embed_model.py
makes it) with a token classifier, question-answering outputs and the masked-LM head, and the same
heads run by PyTorch for comparison.

    tools/bench_heads_model.py make FOLDER
        Writes FOLDER/checkpoint.bin (encoder and all three heads, random weights),
        FOLDER/<head>/ with config.json, vocab.txt (the uncased BERT vocabulary),
        tokenizer_config.json and a link to the checkpoint, for head in token_classification,
        question_answering, masked_lm.
    tools/bench_heads_model.py torch FOLDER DUMP.json THREADS [ROUNDS]
        Runs the heads in PyTorch (batch 1, eval, no gradients, THREADS threads) over the word
        pieces of DUMP.json (written by the C++ heads benchmark), computing what each task
        computes after its model (softmax and best label per word; best start/end candidates,
        span softmax and filter; softmax and the 10 best words of the marker), and prints items
        per second for each head and the largest differences from the C++ results.
"""
import json
import math
import os
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_embed_model as bem  # noqa: E402

LABELS = ["O", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-LOC", "I-LOC", "B-MISC", "I-MISC"]
HEADS = {"token_classification": "BertForTokenClassification",
         "question_answering": "BertForQuestionAnswering",
         "masked_lm": "BertForMaskedLM"}


def make(folder):
    # The encoder as the embedding benchmark makes it, then the heads.
    bem.make(os.path.join(folder, "base"))
    sd = torch.load(os.path.join(folder, "base", "pytorch_model.bin"))
    g = torch.Generator().manual_seed(11)
    H = bem.HIDDEN

    def rnd(*shape, scale=0.05):
        return torch.randn(*shape, generator=g) * scale

    sd["classifier.weight"], sd["classifier.bias"] = rnd(len(LABELS), H, scale=1.0), rnd(len(LABELS))
    sd["qa_outputs.weight"], sd["qa_outputs.bias"] = rnd(2, H, scale=1.0), rnd(2)
    sd["cls.predictions.transform.dense.weight"] = rnd(H, H)
    sd["cls.predictions.transform.dense.bias"] = rnd(H)
    sd["cls.predictions.transform.LayerNorm.weight"] = 1 + rnd(H)
    sd["cls.predictions.transform.LayerNorm.bias"] = rnd(H)
    sd["cls.predictions.bias"] = rnd(sd["embeddings.word_embeddings.weight"].shape[0])
    sd["cls.predictions.decoder.weight"] = sd["embeddings.word_embeddings.weight"]
    sd["cls.predictions.decoder.bias"] = sd["cls.predictions.bias"]
    torch.save(sd, os.path.join(folder, "checkpoint.bin"))
    with open(os.path.join(folder, "base", "config.json")) as f:
        base_config = json.load(f)
    for head, arch in HEADS.items():
        d = os.path.join(folder, head)
        os.makedirs(d, exist_ok=True)
        c = dict(base_config, architectures=[arch])
        if head == "token_classification":
            c["id2label"] = {str(i): l for i, l in enumerate(LABELS)}
        with open(os.path.join(d, "config.json"), "w") as f:
            json.dump(c, f, indent=2)
        for name in ("vocab.txt", "tokenizer_config.json"):
            with open(os.path.join(folder, "base", name)) as src, open(os.path.join(d, name), "w") as dst:
                dst.write(src.read())
        link = os.path.join(d, "pytorch_model.bin")
        if not os.path.exists(link):
            os.symlink(os.path.join("..", "checkpoint.bin"), link)


class Heads(bem.Bert):
    def encode(self, ids, types):
        p = self.p
        n = ids.shape[0]
        H, heads = bem.HIDDEN, bem.HEADS
        x = (p["embeddings.word_embeddings.weight"][ids] + p["embeddings.position_embeddings.weight"][:n]
             + p["embeddings.token_type_embeddings.weight"][types])
        x = self.ln(x, "embeddings.LayerNorm")
        for i in range(bem.LAYERS):
            s = f"encoder.layer.{i}."
            q = self.lin(x, s + "attention.self.query").view(n, heads, self.d).transpose(0, 1)
            k = self.lin(x, s + "attention.self.key").view(n, heads, self.d).transpose(0, 1)
            v = self.lin(x, s + "attention.self.value").view(n, heads, self.d).transpose(0, 1)
            probs = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(self.d), dim=-1)
            att = (probs @ v).transpose(0, 1).reshape(n, H)
            x = self.ln(x + self.lin(att, s + "attention.output.dense"), s + "attention.output.LayerNorm")
            ff = self.lin(torch.nn.functional.gelu(self.lin(x, s + "intermediate.dense"), approximate="tanh"),
                          s + "output.dense")
            x = self.ln(x + ff, s + "output.LayerNorm")
        return x

    def token_classification(self, ids, types, rows):
        probs = torch.softmax(self.lin(self.encode(ids, types)[rows], "classifier"), dim=-1)
        return probs.max(dim=-1)

    def question_answering(self, ids, types, first, count, k=3, max_len=20, min_score=0.1):
        qa = self.lin(self.encode(ids, types)[first:first + count], "qa_outputs")
        starts, ends = qa[:, 0], qa[:, 1]
        s_idx = torch.topk(starts, min(k, count)).indices.tolist()
        e_idx = torch.topk(ends, min(k, count)).indices.tolist()
        pairs = [(s, e) for s in s_idx for e in e_idx if e >= s and e - s + 1 <= max_len]
        if not pairs:
            return []
        logits = torch.stack([starts[s] + ends[e] for s, e in pairs])
        scores = torch.softmax(logits.double(), dim=0).tolist()
        return sorted((sc for sc in scores if sc >= min_score), reverse=True)[:3]

    def masked_lm(self, ids, types, row, k=10):
        h = torch.nn.functional.gelu(self.lin(self.encode(ids, types)[row],
                                              "cls.predictions.transform.dense"), approximate="tanh")
        h = self.ln(h, "cls.predictions.transform.LayerNorm")
        probs = torch.softmax(self.lin(h, "cls.predictions.decoder"), dim=-1)
        return torch.topk(probs, k)


def types_of(pieces):
    types, t = [], 0
    for piece in pieces:
        types.append(t)
        if piece == "[SEP]":
            t += 1
    return torch.tensor(types)


def run_torch(folder, dump_path, threads, rounds):
    torch.set_num_threads(threads)
    sd = torch.load(os.path.join(folder, "checkpoint.bin"))
    sd["cls.predictions.decoder.weight"] = sd["embeddings.word_embeddings.weight"]
    with open(os.path.join(folder, "masked_lm", "vocab.txt")) as f:
        terms = f.read().split("\n")
    ids_of = {t: i for i, t in reversed(list(enumerate(terms)))}
    with open(dump_path) as f:
        dump = json.load(f)
    model = Heads(sd).eval()

    def tensors(pieces):
        return torch.tensor([ids_of[x] for x in pieces]), types_of(pieces)

    tc = [(tensors(d["pieces"]), torch.tensor(d["rows"]), d["scores"]) for d in dump["token_classification"]]
    qa = [(tensors(d["pieces"]), d["first"], d["count"], d["scores"]) for d in dump["question_answering"]]
    mlm = [(tensors(d["pieces"]), d["row"], d["words"], d["scores"]) for d in dump["masked_lm"]]
    results = {}
    with torch.no_grad():
        diffs = {
            "token_classification": max(
                float((model.token_classification(i, t, rows).values.double()
                       - torch.tensor(want, dtype=torch.float64)).abs().max())
                for (i, t), rows, want in tc),
            "question_answering": max(
                max([abs(a - b) for a, b in zip(model.question_answering(i, t, first, count), want)] + [0])
                for (i, t), first, count, want in qa),
            "masked_lm": max(float((model.masked_lm(i, t, row).values.double()
                                    - torch.tensor(want, dtype=torch.float64)).abs().max())
                             for (i, t), row, words, want in mlm),
        }
        same_words = all([terms[j] for j in model.masked_lm(i, t, row).indices.tolist()] == words
                         for (i, t), row, words, want in mlm)
        runs = {
            "token_classification": lambda: [model.token_classification(i, t, rows) for (i, t), rows, _ in tc],
            "question_answering": lambda: [model.question_answering(i, t, f, c) for (i, t), f, c, _ in qa],
            "masked_lm": lambda: [model.masked_lm(i, t, row) for (i, t), row, _, _ in mlm],
        }
        items = {"token_classification": len(tc), "question_answering": len(qa), "masked_lm": len(mlm)}
        for head, run in runs.items():
            best = None
            for _ in range(rounds):
                start = time.perf_counter()
                run()
                elapsed = time.perf_counter() - start
                best = elapsed if best is None else min(best, elapsed)
            results[head] = items[head] / best
    print(f"pytorch threads={threads} "
          f"token_classification_sentences_per_second={results['token_classification']:.1f} "
          f"question_answering_answers_per_second={results['question_answering']:.1f} "
          f"masked_lm_predictions_per_second={results['masked_lm']:.1f} "
          f"max_abs_diff_vs_cpp tc={diffs['token_classification']:.1e} "
          f"qa={diffs['question_answering']:.1e} mlm={diffs['masked_lm']:.1e} "
          f"same_words={same_words}")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        run_torch(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]) if len(sys.argv) > 5 else 3)
