#!/usr/bin/python3
"""Makes tiny BERT and ELECTRA model folders with random weights, and the outputs that a converted
model must give on them.

    tools/gen_bert_fixtures.py [OUT_DIR]     # default: tests/fixtures/bert

Each folder holds "config.json", "pytorch_model.bin", "vocab.txt", "tokenizer_config.json" and
"expected.json". The checkpoints cover the zip, legacy and tar layouts, a transposed
(column-major) weight, a decoder weight sharing the word table's storage, and float64 and int64
tensors that the converter skips. expected.json holds, for word-piece inputs (with their
"[CLS]"/"[SEP]" markers), the outputs of a reference forward pass written here in torch (64-bit)
after the model's own rules: layer normalization with epsilon 1e-5 whatever "layer_norm_eps" says,
GELU in its tanh form, the token type moving on after each "[SEP]", the pooler as tanh of its
dense layer on the first vector, the per-head split of the attention projections, and the four
pooling strategies (0 pooler, 1 mean, 2 maximum, 3 mean then maximum). Needs python3-torch.
"""
import collections
import json
import math
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_checkpoint_fixtures import write_tar  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "tests", "fixtures", "bert")

VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "the", "cat", "sat", "on", "mat", "dog",
         "ran", "a", "##s", "##ing", "play", ".", ",", "hello", "world", "is", "good", "bad", "what",
         "who", "where", "there", "here"]
HIDDEN, INTER, LAYERS, HEADS, MAX_POS, TYPES = 8, 16, 2, 2, 16, 2
VOCAB_SIZE = len(VOCAB) + 2  # two ids without a term: their word rows stay zero

INPUTS = [
    {"text": "The cat sat", "pieces": ["[CLS]", "the", "cat", "sat", "[SEP]"]},
    {"text": "", "pieces": ["[CLS]", "[SEP]"]},
    {"pieces": ["[CLS]", "hello", "world", "[SEP]", "who", "play", "##s", "here", "[SEP]"]},
    {"pieces": ["[CLS]", "the", "[MASK]", "sat", "on", "a", "[MASK]", ".", "[SEP]"]},
]


def fix_name(name):
    """The converter's name fix."""
    name = name.replace("electra.", "bert.").replace(".gamma", ".weight").replace(".beta", ".bias")
    if name.startswith(("embeddings.", "encoder.", "pooler.")):
        name = "bert." + name
    return name


def config(architectures, model_type="bert", labels=None):
    c = {
        "architectures": architectures,
        "attention_probs_dropout_prob": 0.1,
        "hidden_act": "gelu",
        "hidden_dropout_prob": 0.1,
        "hidden_size": HIDDEN,
        "initializer_range": 0.02,
        "intermediate_size": INTER,
        "layer_norm_eps": 1e-12,
        "max_position_embeddings": MAX_POS,
        "model_type": model_type,
        "num_attention_heads": HEADS,
        "num_hidden_layers": LAYERS,
        "pad_token_id": 0,
        "position_embedding_type": "absolute",
        "type_vocab_size": TYPES,
        "vocab_size": VOCAB_SIZE,
    }
    if model_type == "electra":
        c["embedding_size"] = HIDDEN
    if labels:
        c["id2label"] = {str(i): l for i, l in enumerate(labels)}
        c["label2id"] = {l: i for i, l in enumerate(labels)}
    return c


def base_state(g, prefix, layer_norm=("weight", "bias")):
    """A BERT encoder's tensors under `prefix` ("" for BertModel, "bert." for the heads)."""
    def rnd(*shape):
        return torch.randn(*shape, generator=g) * 0.5

    w, b = layer_norm
    sd = collections.OrderedDict()
    e = prefix + "embeddings."
    sd[e + "position_ids"] = torch.arange(MAX_POS).unsqueeze(0)
    sd[e + "word_embeddings.weight"] = rnd(VOCAB_SIZE, HIDDEN)
    sd[e + "position_embeddings.weight"] = rnd(MAX_POS, HIDDEN)
    sd[e + "token_type_embeddings.weight"] = rnd(TYPES, HIDDEN)
    sd[e + "LayerNorm." + w] = 1 + rnd(HIDDEN) * 0.2
    sd[e + "LayerNorm." + b] = rnd(HIDDEN) * 0.2
    for i in range(LAYERS):
        p = f"{prefix}encoder.layer.{i}."
        for part in ("attention.self.query", "attention.self.key", "attention.self.value",
                     "attention.output.dense"):
            sd[p + part + ".weight"] = rnd(HIDDEN, HIDDEN)
            sd[p + part + ".bias"] = rnd(HIDDEN)
        sd[p + "attention.output.LayerNorm." + w] = 1 + rnd(HIDDEN) * 0.2
        sd[p + "attention.output.LayerNorm." + b] = rnd(HIDDEN) * 0.2
        sd[p + "intermediate.dense.weight"] = rnd(INTER, HIDDEN)
        sd[p + "intermediate.dense.bias"] = rnd(INTER)
        sd[p + "output.dense.weight"] = rnd(HIDDEN, INTER)
        sd[p + "output.dense.bias"] = rnd(HIDDEN)
        sd[p + "output.LayerNorm." + w] = 1 + rnd(HIDDEN) * 0.2
        sd[p + "output.LayerNorm." + b] = rnd(HIDDEN) * 0.2
    # Layer 0's intermediate weight stored column-major (sizes (16, 8), strides (1, 16)).
    key = f"{prefix}encoder.layer.0.intermediate.dense.weight"
    sd[key] = sd[key].t().contiguous().t()
    sd[prefix + "pooler.dense.weight"] = rnd(HIDDEN, HIDDEN)
    sd[prefix + "pooler.dense.bias"] = rnd(HIDDEN)
    # A 64-bit float tensor: skipped by the converter.
    sd[prefix + "embeddings.unused_double"] = torch.randn(2, 2, generator=g, dtype=torch.float64)
    return sd


# ---- the reference forward pass (64-bit) ----

def layer_norm(x, w, b):
    mean = x.mean(-1, keepdim=True)
    d = x - mean
    var = (d * d).mean(-1, keepdim=True)
    return d / torch.sqrt(var + 1e-5) * w + b


def gelu(x):
    return 0.5 * x * (1 + torch.tanh(0.7978845608028654 * (x + 0.044715 * x ** 3)))


def linear(x, p, name):
    return x @ p[name + ".weight"].t() + p[name + ".bias"]


def encode(p, pieces):
    ids = [VOCAB.index(t) for t in pieces]
    types, t = [], 0
    for piece in pieces:
        types.append(t)
        if piece == "[SEP]":
            t += 1
    x = (p["bert.embeddings.word_embeddings.weight"][ids]
         + p["bert.embeddings.position_embeddings.weight"][: len(ids)]
         + p["bert.embeddings.token_type_embeddings.weight"][types])
    x = layer_norm(x, p["bert.embeddings.LayerNorm.weight"], p["bert.embeddings.LayerNorm.bias"])
    d = HIDDEN // HEADS
    for i in range(LAYERS):
        s = f"bert.encoder.layer.{i}."
        heads = []
        for h in range(HEADS):
            rows = slice(h * d, (h + 1) * d)

            def proj(part):
                return x @ p[s + f"attention.self.{part}.weight"][rows].t() + \
                    p[s + f"attention.self.{part}.bias"][rows]
            q, k, v = proj("query"), proj("key"), proj("value")
            probs = torch.softmax((q @ k.t()) * (1 / math.sqrt(d)), dim=-1)
            heads.append(probs @ v)
        att = linear(torch.cat(heads, dim=-1), p, s + "attention.output.dense")
        x = layer_norm(x + att, p[s + "attention.output.LayerNorm.weight"],
                       p[s + "attention.output.LayerNorm.bias"])
        ff = linear(gelu(linear(x, p, s + "intermediate.dense")), p, s + "output.dense")
        x = layer_norm(x + ff, p[s + "output.LayerNorm.weight"], p[s + "output.LayerNorm.bias"])
    return x


def pooler(p, x):
    return torch.tanh(linear(x[0], p, "bert.pooler.dense"))


def vec(t):
    return [float(v) for v in t.reshape(-1).tolist()]


def outputs(arch, p, pieces):
    x = encode(p, pieces)
    out = {"pieces": pieces, "hidden_states": [vec(row) for row in x]}
    if arch in ("BertModel", None):
        mean, mx = x.mean(0), x.max(0).values
        out["pooling"] = {"0": vec(pooler(p, x)), "1": vec(mean), "2": vec(mx),
                          "3": vec(torch.cat([mean, mx]))}
    elif arch == "BertForSequenceClassification":
        logits = linear(pooler(p, x), p, "classifier")
        out["logits"] = vec(logits)
        out["probabilities"] = vec(torch.softmax(logits, -1))
    elif arch == "BertForTokenClassification":
        out["logits"] = [vec(r) for r in linear(x, p, "classifier")]
    elif arch == "BertForQuestionAnswering":
        qa = linear(x, p, "qa_outputs")
        out["start_logits"], out["end_logits"] = vec(qa[:, 0]), vec(qa[:, 1])
    elif arch == "BertForMaskedLM":
        preds = {}
        for j, piece in enumerate(pieces):
            if piece == "[MASK]":
                h = gelu(linear(x[j], p, "cls.predictions.transform.dense"))
                h = layer_norm(h, p["cls.predictions.transform.LayerNorm.weight"],
                               p["cls.predictions.transform.LayerNorm.bias"])
                preds[str(j)] = vec(linear(h, p, "cls.predictions.decoder"))
        out["masked"] = preds
    return out


def write_folder(out, name, arch, sd, layout, model_type="bert", labels=None):
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config([arch], model_type, labels), f, indent=2)
        f.write("\n")
    with open(os.path.join(folder, "vocab.txt"), "w") as f:
        f.write("\n".join(VOCAB) + "\n")
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"do_lower_case": True, "unk_token": "[UNK]", "sep_token": "[SEP]",
                   "pad_token": "[PAD]", "cls_token": "[CLS]", "mask_token": "[MASK]",
                   "tokenize_chinese_chars": True, "strip_accents": None,
                   "model_max_length": MAX_POS}, f, indent=2)
        f.write("\n")
    path = os.path.join(folder, "pytorch_model.bin")
    if layout == "zip":
        torch.save(sd, path)
    elif layout == "legacy":
        torch.save(sd, path, _use_new_zipfile_serialization=False)
    else:
        write_tar(path, collections.OrderedDict(
            (k, v) for k, v in sd.items() if v.dtype in (torch.float32, torch.float64, torch.int64)))
    # The reference reads the 32-bit values through the converter's name fix, in 64 bits.
    p = {fix_name(k): v.double() for k, v in sd.items() if v.dtype == torch.float32}
    inputs = [i for i in INPUTS if arch == "BertForMaskedLM" or "[MASK]" not in i["pieces"]]
    expected = {"architecture": arch, "layout": layout, "inputs": [dict(outputs(arch, p, i["pieces"]),
                **({"text": i["text"]} if "text" in i else {})) for i in inputs]}
    with open(os.path.join(folder, "expected.json"), "w") as f:
        json.dump(expected, f, separators=(",", ":"))
        f.write("\n")


def main(argv):
    out = argv[1] if len(argv) > 1 else DEFAULT_OUT
    g = torch.Generator().manual_seed(2024)

    def rnd(*shape):
        return torch.randn(*shape, generator=g) * 0.5

    write_folder(out, "bert_model", "BertModel", base_state(g, ""), "zip")

    sd = base_state(g, "bert.")
    sd["classifier.weight"], sd["classifier.bias"] = rnd(3, HIDDEN), rnd(3)
    write_folder(out, "bert_sequence_classification", "BertForSequenceClassification", sd, "legacy",
                 labels=["negative", "neutral", "positive"])

    sd = base_state(g, "bert.")
    sd["classifier.weight"], sd["classifier.bias"] = rnd(4, HIDDEN), rnd(4)
    write_folder(out, "bert_token_classification", "BertForTokenClassification", sd, "tar",
                 labels=["O", "B-PER", "I-PER", "B-LOC"])

    sd = base_state(g, "bert.")
    sd["qa_outputs.weight"], sd["qa_outputs.bias"] = rnd(2, HIDDEN), rnd(2)
    write_folder(out, "bert_question_answering", "BertForQuestionAnswering", sd, "zip")

    sd = base_state(g, "bert.")
    sd["cls.predictions.bias"] = rnd(VOCAB_SIZE)
    sd["cls.predictions.transform.dense.weight"] = rnd(HIDDEN, HIDDEN)
    sd["cls.predictions.transform.dense.bias"] = rnd(HIDDEN)
    sd["cls.predictions.transform.LayerNorm.weight"] = 1 + rnd(HIDDEN) * 0.2
    sd["cls.predictions.transform.LayerNorm.bias"] = rnd(HIDDEN) * 0.2
    # Tied to the word table: one storage for both names.
    sd["cls.predictions.decoder.weight"] = sd["bert.embeddings.word_embeddings.weight"]
    sd["cls.predictions.decoder.bias"] = sd["cls.predictions.bias"]
    write_folder(out, "bert_masked_lm", "BertForMaskedLM", sd, "zip")

    # ELECTRA names ("electra." prefix, LayerNorm gamma/beta), read as BERT names.
    sd = base_state(g, "electra.", layer_norm=("gamma", "beta"))
    sd["discriminator_predictions.dense.weight"] = rnd(HIDDEN, HIDDEN)
    sd["discriminator_predictions.dense.bias"] = rnd(HIDDEN)
    write_folder(out, "electra_model", "BertModel", sd, "zip", model_type="electra")


if __name__ == "__main__":
    main(sys.argv)
