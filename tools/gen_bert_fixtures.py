#!/usr/bin/python3
"""Makes tiny BERT and ELECTRA model folders with random weights, and the outputs that a converted
model must give on them.

    tools/gen_bert_fixtures.py [OUT_DIR] [--uncased-vocab=PATH]   # default: tests/fixtures/bert

PATH is the 30,522-word bert-base-uncased "vocab.txt" (default: the copy in ../shared/data beside
the repository). It is not copied into OUT_DIR/heads_uncased: the tests take it from the same shared
file. The "heads_*" folders are described above write_heads_folder.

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
DIMS = (HIDDEN, INTER, LAYERS, MAX_POS, TYPES, VOCAB_SIZE)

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


def base_state(g, prefix, layer_norm=("weight", "bias"), dims=None):
    """A BERT encoder's tensors under `prefix` ("" for BertModel, "bert." for the heads)."""
    HIDDEN, INTER, LAYERS, MAX_POS, TYPES, VOCAB_SIZE = dims or DIMS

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


def encode(p, pieces, vocab=None, dims=None):
    HIDDEN, _, LAYERS, _, _, _ = dims or DIMS
    HEADS = 2
    index = vocab or {t: i for i, t in enumerate(VOCAB)}
    ids = [index[t] for t in pieces]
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


# ---- the head folders: one checkpoint with all three heads, a config per head ----
#
# "heads_uncased" holds the real 30,522-word uncased vocabulary (lower-casing on); "heads_cased" a
# small cased one (no lower-casing). Each has "pytorch_model.bin" with the encoder, a token
# classifier, the question-answering outputs and the masked-LM head (decoder tied to the word
# table), "config-<head>.json" for each head (the tests copy it as "config.json"), and
# "expected.json": for each head, texts with their word pieces and the task's whole answer
# computed here by an independent reference (tokenizer, encoder, head and the task's rules).

HEAD_DIMS = (4, 8, 2, 40, 2, None)  # hidden, intermediate, layers, positions, types, vocab size
TOKEN_LABELS = ["O", "B-PER", "I-PER", "B-LOC", "I-LOC"]
HEAD_ARCHS = {"token_classification": "BertForTokenClassification",
              "question_answering": "BertForQuestionAnswering",
              "masked_lm": "BertForMaskedLM"}
SPECIAL_WORDS = ("[UNK]", "[CLS]", "[SEP]", "[MASK]")

CASED_VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "The", "the", "cat", "sat", "on",
               "mat", ".", ",", "?", "Paris", "is", "in", "France", "New", "York", "play", "##ing",
               "##s", "caf", "##é", "Who", "where", "lives", "Anna", "Marie", "and", "dog", "a",
               "ran", "to", "park", "[", "]", "MASK", "mask", "CLS", "cls", "x", "##x", "é"]

HEAD_TEXTS = {
    "heads_uncased": {
        "token_classification": ["Anna lives in New York.", "Playing the game", "",
                                 "see [SEP] the [MASK] here"],
        "question_answering": [("Who lives in Paris?", "Anna lives in Paris, and Marie in Rome."),
                               ("Where is it?", "  The cat sat on the mat near the door.")],
        "masked_lm": ["The cat sat on the [MASK].", "Paris is the [MASK] of [MASK].",
                      "no marker here"],
    },
    "heads_cased": {
        "token_classification": ["Anna lives in Paris, France.", "The cat [MASK] on the mat",
                                 "é caf\u00e9 playing"],
        "question_answering": [("Who lives in Paris?", "Anna lives in Paris é, and Marie."),
                               ("Where?", "The caf\u00e9 is in New York.")],
        "masked_lm": ["The [MASK] sat on the [MASK].", "The cat x[MASK]x"],
    },
}


def is_punct(c):
    import unicodedata
    o = ord(c)
    if c == "-":
        return False
    if 33 <= o <= 47 or 58 <= o <= 64 or 91 <= o <= 96 or 123 <= o <= 126:
        return True
    return unicodedata.category(c).startswith("P")


def is_space(c):
    import unicodedata
    return c in "\t\n\r " or unicodedata.category(c) == "Zs"


def base_tokens(text):
    """Words at white space, then runs split at punctuation; special words kept whole. Offsets
    in characters."""
    out, i, n = [], 0, len(text)
    while i < n:
        if is_space(text[i]):
            i += 1
            continue
        j = i
        while j < n and not is_space(text[j]):
            j += 1
        word = text[i:j]
        if word in SPECIAL_WORDS:
            out.append((word, i, j))
        else:
            run = i
            for k in range(i, j):
                if is_punct(text[k]):
                    if k > run:
                        out.append((text[run:k], run, k))
                    out.append((text[k], k, k + 1))
                    run = k + 1
            if run < j:
                out.append((text[run:j], run, j))
        i = j
    return out


def word_pieces(text, vocab):
    out = []
    for word, start, end in base_tokens(text):
        if word in SPECIAL_WORDS and word in vocab:
            out.append((word, start, end))
            continue
        pieces, k, ok = [], 0, len(word) <= 100
        while ok and k < len(word):
            for e in range(len(word), k, -1):
                sub = word[k:e] if k == 0 else "##" + word[k:e]
                if sub in vocab:
                    pieces.append((sub, start + k, start + e))
                    k = e
                    break
            else:
                ok = False
        out.extend(pieces if ok else [("[UNK]", start, end)])
    return out


def pieces_keeping_masks(text, vocab, lower):
    out, at = [], 0
    while True:
        hit = text.find("[MASK]", at)
        seg = text[at:] if hit < 0 else text[at:hit]
        out.extend((p, s + at, e + at) for p, s, e in word_pieces(seg.lower() if lower else seg,
                                                                  vocab))
        if hit < 0:
            return out
        out.append(("[MASK]", hit, hit + 6))
        at = hit + 6


def softmax(v):
    return torch.softmax(v, -1)


def token_classification_reference(p, text, vocab, lower, dims):
    tokens = word_pieces(text.lower() if lower else text, vocab)
    pieces = ["[CLS]"] + [t[0] for t in tokens] + ["[SEP]"]
    x = encode(p, pieces, vocab, dims)
    logits = linear(x, p, "classifier")
    special = lambda t: t.startswith("##") or t.upper() in ("[CLS]", "[SEP]", "[MASK]")
    words, rows, open_ = [], [], False
    for j, (t, s, e) in enumerate(tokens):
        if not special(t):
            words.append([s, e])
            rows.append(j + 1)
            open_ = True
        elif open_ and t.startswith("##"):
            words[-1][1] = e
        else:
            open_ = False
    out = []
    for (s, e), row in zip(words, rows):
        probs = softmax(logits[row])
        best = int(torch.argmax(probs))
        out.append({"Text": text[s:e], "Start": s, "End": e, "Label": TOKEN_LABELS[best],
                    "Score": float(probs[best])})
    return {"text": text, "pieces": pieces, "tokens": out}


def question_answering_reference(p, question, passage, vocab, dims, options):
    q, ps = word_pieces(question, vocab), word_pieces(passage, vocab)
    pieces = ["[CLS]"] + [t[0] for t in q] + ["[SEP]"] + [t[0] for t in ps] + ["[SEP]"]
    x = encode(p, pieces, vocab, dims)
    qa = linear(x, p, "qa_outputs")
    starts = [float(v) for v in qa[len(q) + 2: len(q) + 2 + len(ps), 0]]
    ends = [float(v) for v in qa[len(q) + 2: len(q) + 2 + len(ps), 1]]
    best = lambda v: sorted(range(len(v)), key=lambda i: -v[i])[: options["MaxCandidates"]]
    cands = []
    for s in best(starts):
        for e in best(ends):
            if e >= s and e - s + 1 <= options["MaxAnswerLength"]:
                a, b = ps[s][1], ps[e][2]
                cands.append({"Text": passage[a:b].strip(" "), "Start": a, "End": b,
                              "logit": starts[s] + ends[e]})
    if cands:
        probs = softmax(torch.tensor([c.pop("logit") for c in cands], dtype=torch.float64))
        for c, pr in zip(cands, probs):
            c["Score"] = float(pr)
    cands = sorted((c for c in cands if c["Score"] >= options["MinScore"]),
                   key=lambda c: -c["Score"])[: options["MaxAnswers"]]
    return {"question": question, "passage": passage, "pieces": pieces, "options": options,
            "answers": cands}


def masked_lm_reference(p, text, vocab, lower, dims, k):
    tokens = pieces_keeping_masks(text, vocab, lower)
    pieces = ["[CLS]"] + [t[0] for t in tokens] + ["[SEP]"]
    x = encode(p, pieces, vocab, dims)
    terms = {i: t for t, i in vocab.items()}
    out = []
    for j, (t, s, e) in enumerate(tokens):
        if t != "[MASK]":
            continue
        h = gelu(linear(x[j + 1], p, "cls.predictions.transform.dense"))
        h = layer_norm(h, p["cls.predictions.transform.LayerNorm.weight"],
                       p["cls.predictions.transform.LayerNorm.bias"])
        probs = softmax(linear(h, p, "cls.predictions.decoder"))
        order = sorted(range(len(probs)), key=lambda i: (-float(probs[i]), i))[:k]
        out.append({"Start": s, "End": e, "Words": [terms.get(i, "[UNK]") for i in order],
                    "Scores": [float(probs[i]) for i in order]})
    return {"text": text, "pieces": pieces, "k": k, "tokens": out}


def write_heads_folder(out, name, vocab_terms, lower, g, shared_vocab=False):
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    # Two ids past the vocabulary: predicted as "[UNK]".
    dims = HEAD_DIMS[:5] + (len(vocab_terms) + 2,)
    hidden = dims[0]

    def rnd(*shape):
        return torch.randn(*shape, generator=g) * 0.5

    sd = base_state(g, "bert.", dims=dims)
    del sd["bert.embeddings.unused_double"]
    sd["classifier.weight"], sd["classifier.bias"] = rnd(len(TOKEN_LABELS), hidden) * 8, rnd(5) * 0.1
    sd["qa_outputs.weight"], sd["qa_outputs.bias"] = rnd(2, hidden) * 3, rnd(2)
    sd["cls.predictions.bias"] = rnd(dims[5])
    sd["cls.predictions.transform.dense.weight"] = rnd(hidden, hidden)
    sd["cls.predictions.transform.dense.bias"] = rnd(hidden)
    sd["cls.predictions.transform.LayerNorm.weight"] = 1 + rnd(hidden) * 0.2
    sd["cls.predictions.transform.LayerNorm.bias"] = rnd(hidden) * 0.2
    sd["cls.predictions.decoder.weight"] = sd["bert.embeddings.word_embeddings.weight"]
    sd["cls.predictions.decoder.bias"] = sd["cls.predictions.bias"]
    torch.save(sd, os.path.join(folder, "pytorch_model.bin"))

    global HIDDEN, INTER, LAYERS, MAX_POS, TYPES, VOCAB_SIZE
    saved = (HIDDEN, INTER, LAYERS, MAX_POS, TYPES, VOCAB_SIZE)
    HIDDEN, INTER, LAYERS, MAX_POS, TYPES, VOCAB_SIZE = dims
    for head, arch in HEAD_ARCHS.items():
        c = config([arch], labels=TOKEN_LABELS if head == "token_classification" else None)
        with open(os.path.join(folder, f"config-{head}.json"), "w") as f:
            json.dump(c, f, indent=2)
            f.write("\n")
    HIDDEN, INTER, LAYERS, MAX_POS, TYPES, VOCAB_SIZE = saved
    if not shared_vocab:
        with open(os.path.join(folder, "vocab.txt"), "w") as f:
            f.write("\n".join(vocab_terms) + "\n")
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"do_lower_case": lower, "unk_token": "[UNK]", "sep_token": "[SEP]",
                   "pad_token": "[PAD]", "cls_token": "[CLS]", "mask_token": "[MASK]",
                   "model_max_length": dims[3]}, f, indent=2)
        f.write("\n")

    p = {k: v.double() for k, v in sd.items() if v.dtype == torch.float32}
    vocab = {t: i for i, t in enumerate(vocab_terms)}
    texts = HEAD_TEXTS[name]
    wide = {"MaxAnswers": 10, "MaxAnswerLength": 20, "MinScore": 1e-9, "MaxCandidates": 5}
    narrow = {"MaxAnswers": 3, "MaxAnswerLength": 20, "MinScore": 0.1, "MaxCandidates": 3}
    expected = {
        "token_classification": [token_classification_reference(p, t, vocab, lower, dims)
                                 for t in texts["token_classification"]],
        "question_answering": [question_answering_reference(p, q, ps, vocab, dims, o)
                               for q, ps in texts["question_answering"] for o in (wide, narrow)],
        "masked_lm": [masked_lm_reference(p, t, vocab, lower, dims, k)
                      for t in texts["masked_lm"] for k in (1, 5)],
    }
    with open(os.path.join(folder, "expected.json"), "w") as f:
        json.dump(expected, f, indent=1, ensure_ascii=False)
        f.write("\n")


def heads_folders(out, uncased_vocab):
    g = torch.Generator().manual_seed(7)
    with open(uncased_vocab, encoding="utf-8") as f:
        terms = [line.rstrip("\n") for line in f]
    if terms and terms[-1] == "":
        terms.pop()
    write_heads_folder(out, "heads_uncased", terms, True, g, shared_vocab=True)
    write_heads_folder(out, "heads_cased", CASED_VOCAB, False, g)


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--uncased-vocab=")]
    vocab_args = [a.split("=", 1)[1] for a in argv[1:] if a.startswith("--uncased-vocab=")]
    out = args[0] if args else DEFAULT_OUT
    # The uncased vocabulary: given, or the shared copy beside the repository.
    uncased_vocab = vocab_args[0] if vocab_args else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "data",
        "bert-base-uncased-vocab.txt")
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

    heads_folders(out, uncased_vocab)


if __name__ == "__main__":
    main(sys.argv)
