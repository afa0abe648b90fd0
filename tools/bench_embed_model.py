#!/usr/bin/python3
"""Encoding benchmark helpers: a BERT model folder shaped like the embedding command's model, and
the same model run by PyTorch for comparison.

    tools/bench_embed_model.py make FOLDER
        Writes config.json, pytorch_model.bin (random weights), vocab.txt (the uncased BERT
        vocabulary from ../shared/data) and tokenizer_config.json: 6 layers, hidden 384, 12 heads,
        intermediate 1536, 512 positions.
    tools/bench_embed_model.py torch FOLDER DUMP.json THREADS [ROUNDS]
        Runs the model in PyTorch (batch 1, eval, no gradients, THREADS threads) over the word
        pieces of DUMP.json (written by the C++ encoding benchmark), prints sentences per second
        and the largest difference from the vectors in DUMP.json.
    tools/bench_embed_model.py onnx FOLDER DUMP.json OUT.onnx INPUTS.json
        Exports the same model to ONNX (torch.onnx.export, opset 14, dynamic batch and sequence
        axes; inputs "input_ids", "token_type_ids", "attention_mask", output "pooled") and writes
        the word-piece ids, token types and vectors of DUMP.json to INPUTS.json for
        bench/kestrune_embed/ort/ort_bench.js.

For the comparison PyTorch's BLAS should be the OpenMP build of OpenBLAS (Debian
libopenblas0-openmp, selected for libblas.so.3, liblapack.so.3 and libopenblas.so.0 with
update-alternatives): with the pthread build, OpenBLAS's own threads and PyTorch's OpenMP threads
oversubscribe the processors and several threads run many times slower than one.
"""
import collections
import json
import math
import os
import sys
import time

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
# The real uncased vocabulary: the shared data folder next to the checkout, or KESTRUNE_BENCH_VOCAB.
VOCAB_FILE = os.environ.get(
    "KESTRUNE_BENCH_VOCAB",
    os.path.join(HERE, "..", "..", "shared", "data", "bert-base-uncased-vocab.txt"))
HIDDEN, INTER, LAYERS, HEADS, MAX_POS, TYPES = 384, 1536, 6, 12, 512, 2


def make(folder):
    os.makedirs(folder, exist_ok=True)
    with open(VOCAB_FILE) as f:
        vocab = f.read().split("\n")
    if vocab and vocab[-1] == "":
        vocab.pop()
    g = torch.Generator().manual_seed(7)

    def rnd(*shape, scale=0.05):
        return torch.randn(*shape, generator=g) * scale

    sd = collections.OrderedDict()
    sd["embeddings.word_embeddings.weight"] = rnd(len(vocab), HIDDEN)
    sd["embeddings.position_embeddings.weight"] = rnd(MAX_POS, HIDDEN)
    sd["embeddings.token_type_embeddings.weight"] = rnd(TYPES, HIDDEN)
    sd["embeddings.LayerNorm.weight"] = 1 + rnd(HIDDEN)
    sd["embeddings.LayerNorm.bias"] = rnd(HIDDEN)
    for i in range(LAYERS):
        p = f"encoder.layer.{i}."
        for part in ("attention.self.query", "attention.self.key", "attention.self.value",
                     "attention.output.dense"):
            sd[p + part + ".weight"] = rnd(HIDDEN, HIDDEN)
            sd[p + part + ".bias"] = rnd(HIDDEN)
        sd[p + "attention.output.LayerNorm.weight"] = 1 + rnd(HIDDEN)
        sd[p + "attention.output.LayerNorm.bias"] = rnd(HIDDEN)
        sd[p + "intermediate.dense.weight"] = rnd(INTER, HIDDEN)
        sd[p + "intermediate.dense.bias"] = rnd(INTER)
        sd[p + "output.dense.weight"] = rnd(HIDDEN, INTER)
        sd[p + "output.dense.bias"] = rnd(HIDDEN)
        sd[p + "output.LayerNorm.weight"] = 1 + rnd(HIDDEN)
        sd[p + "output.LayerNorm.bias"] = rnd(HIDDEN)
    sd["pooler.dense.weight"] = rnd(HIDDEN, HIDDEN)
    sd["pooler.dense.bias"] = rnd(HIDDEN)
    torch.save(sd, os.path.join(folder, "pytorch_model.bin"))
    config = {"architectures": ["BertModel"], "attention_probs_dropout_prob": 0.1,
              "hidden_act": "gelu", "hidden_dropout_prob": 0.1, "hidden_size": HIDDEN,
              "initializer_range": 0.02, "intermediate_size": INTER, "layer_norm_eps": 1e-12,
              "max_position_embeddings": MAX_POS, "model_type": "bert",
              "num_attention_heads": HEADS, "num_hidden_layers": LAYERS, "pad_token_id": 0,
              "position_embedding_type": "absolute", "type_vocab_size": TYPES,
              "vocab_size": len(vocab)}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    with open(os.path.join(folder, "vocab.txt"), "w") as f:
        f.write("\n".join(vocab) + "\n")
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"do_lower_case": True, "model_max_length": MAX_POS}, f)


class Bert(torch.nn.Module):
    """The model's forward pass: post-norm layers, layer normalization with epsilon 1e-5, GELU in
    its tanh form, token type moving on after each "[SEP]", pooler on the first vector."""

    def __init__(self, sd):
        super().__init__()
        self.p = {k: v.float() for k, v in sd.items()}
        self.d = HIDDEN // HEADS

    def ln(self, x, name):
        return torch.nn.functional.layer_norm(x, (HIDDEN,), self.p[name + ".weight"],
                                              self.p[name + ".bias"], 1e-5)

    def lin(self, x, name):
        return torch.nn.functional.linear(x, self.p[name + ".weight"], self.p[name + ".bias"])

    def forward(self, ids, types):
        p = self.p
        n = ids.shape[0]
        x = (p["embeddings.word_embeddings.weight"][ids] + p["embeddings.position_embeddings.weight"][:n]
             + p["embeddings.token_type_embeddings.weight"][types])
        x = self.ln(x, "embeddings.LayerNorm")
        for i in range(LAYERS):
            s = f"encoder.layer.{i}."
            q = self.lin(x, s + "attention.self.query").view(n, HEADS, self.d).transpose(0, 1)
            k = self.lin(x, s + "attention.self.key").view(n, HEADS, self.d).transpose(0, 1)
            v = self.lin(x, s + "attention.self.value").view(n, HEADS, self.d).transpose(0, 1)
            probs = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(self.d), dim=-1)
            att = (probs @ v).transpose(0, 1).reshape(n, HIDDEN)
            x = self.ln(x + self.lin(att, s + "attention.output.dense"), s + "attention.output.LayerNorm")
            ff = self.lin(torch.nn.functional.gelu(self.lin(x, s + "intermediate.dense"), approximate="tanh"),
                          s + "output.dense")
            x = self.ln(x + ff, s + "output.LayerNorm")
        return torch.tanh(self.lin(x[0], "pooler.dense"))


class BatchedBert(Bert):
    """The same forward pass over a padded batch: masked key positions get -1e9 before the
    softmax, so a padded sentence gives its unpadded vector up to rounding."""

    def forward(self, ids, types, mask):
        p = self.p
        b, n = ids.shape
        pos = torch.arange(n)
        x = (p["embeddings.word_embeddings.weight"][ids] + p["embeddings.position_embeddings.weight"][pos]
             + p["embeddings.token_type_embeddings.weight"][types])
        x = self.ln(x, "embeddings.LayerNorm")
        bias = (1.0 - mask.to(torch.float32))[:, None, None, :] * -1e9
        for i in range(LAYERS):
            s = f"encoder.layer.{i}."

            def heads(t):
                return t.view(b, n, HEADS, self.d).transpose(1, 2)
            q = heads(self.lin(x, s + "attention.self.query"))
            k = heads(self.lin(x, s + "attention.self.key"))
            v = heads(self.lin(x, s + "attention.self.value"))
            probs = torch.softmax(q @ k.transpose(2, 3) / math.sqrt(self.d) + bias, dim=-1)
            att = (probs @ v).transpose(1, 2).reshape(b, n, HIDDEN)
            x = self.ln(x + self.lin(att, s + "attention.output.dense"), s + "attention.output.LayerNorm")
            ff = self.lin(torch.nn.functional.gelu(self.lin(x, s + "intermediate.dense"), approximate="tanh"),
                          s + "output.dense")
            x = self.ln(x + ff, s + "output.LayerNorm")
        return torch.tanh(self.lin(x[:, 0], "pooler.dense"))


def read_inputs(folder, dump):
    with open(os.path.join(folder, "vocab.txt")) as f:
        ids_of = {t: i for i, t in reversed(list(enumerate(f.read().split("\n"))))}
    out = []
    for pieces in dump["pieces"]:
        types, t = [], 0
        for piece in pieces:
            types.append(t)
            if piece == "[SEP]":
                t += 1
        out.append(([ids_of[x] for x in pieces], types))
    return out


def export_onnx(folder, dump_path, onnx_path, inputs_path):
    sd = torch.load(os.path.join(folder, "pytorch_model.bin"))
    with open(dump_path) as f:
        dump = json.load(f)
    inputs = read_inputs(folder, dump)
    model = BatchedBert(sd).eval()
    ids = torch.tensor([inputs[0][0][:8], inputs[1][0][:8]])
    types = torch.zeros_like(ids)
    mask = torch.ones_like(ids)
    with torch.no_grad():
        torch.onnx.export(model, (ids, types, mask), onnx_path, opset_version=14,
                          input_names=["input_ids", "token_type_ids", "attention_mask"],
                          output_names=["pooled"],
                          dynamic_axes={"input_ids": {0: "batch", 1: "sequence"},
                                        "token_type_ids": {0: "batch", 1: "sequence"},
                                        "attention_mask": {0: "batch", 1: "sequence"},
                                        "pooled": {0: "batch"}})
    out = {"ids": [i for i, _ in inputs], "types": [t for _, t in inputs], "vectors": dump["vectors"]}
    if "single_pieces" in dump:
        [(ids, types)] = read_inputs(folder, {"pieces": [dump["single_pieces"]]})
        out.update(single_ids=ids, single_types=types, single_vector=dump["single_vector"])
    with open(inputs_path, "w") as f:
        json.dump(out, f)


def run_torch(folder, dump_path, threads, rounds):
    torch.set_num_threads(threads)
    sd = torch.load(os.path.join(folder, "pytorch_model.bin"))
    with open(os.path.join(folder, "vocab.txt")) as f:
        ids_of = {t: i for i, t in reversed(list(enumerate(f.read().split("\n"))))}
    with open(dump_path) as f:
        dump = json.load(f)
    inputs = []
    for pieces in dump["pieces"]:
        types, t = [], 0
        for piece in pieces:
            types.append(t)
            if piece == "[SEP]":
                t += 1
        inputs.append((torch.tensor([ids_of[x] for x in pieces]), torch.tensor(types)))
    model = Bert(sd).eval()
    with torch.no_grad():
        got = [model(i, t) for i, t in inputs]
        diff = max(float((g.double() - torch.tensor(w, dtype=torch.float64)).abs().max())
                   for g, w in zip(got, dump["vectors"]))
        best = None
        for _ in range(rounds):
            start = time.perf_counter()
            for i, t in inputs:
                model(i, t)
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
    n = len(inputs)
    mean_pieces = sum(len(p) for p in dump["pieces"]) / n
    print(f"pytorch threads={threads} sentences={n} mean_pieces={mean_pieces:.1f} "
          f"sentences_per_second={n / best:.1f} max_abs_diff_vs_cpp={diff:.2e}")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    elif sys.argv[1] == "onnx":
        export_onnx(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        run_torch(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]) if len(sys.argv) > 5 else 3)
