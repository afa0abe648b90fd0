#!/usr/bin/python3
"""Makes the tiny model folders of the text-generation and zero-shot tests: the random BART-,
Marian- and Pegasus-shaped checkpoints of tools/gen_bart_fixtures.py (own seed) with tokenizer
files that fit their 40-word vocabulary, and what the tasks must give on them.

    tools/gen_task_fixtures.py [OUT_DIR]     # default: tests/fixtures/bart_tasks

Folders:
  - "bart_generation": "vocab.json" and "merges.txt" of a byte-level BPE (12 characters, 24
    merges, "<s>" 0, "<pad>" 1, "</s>" 2, "<unk>" 3);
  - "bart_zeroshot": the same tokenizer over a classification checkpoint with the labels
    contradiction, neutral, entailment;
  - "marian": "vocab.json" (Marian's ids: "</s>" 0, "<unk>" 1, "<pad>" 39) and "source.spm", a
    unigram sentence-piece model;
  - "pegasus": "spiece.model" ("<pad>" 0, "</s>" 1, "<unk>" 2 and 21 pieces that cover every character of the texts) over a vocabulary
    of 127 words, as the Pegasus term table needs (see write_pegasus).
"expected.json" holds, per text, the ids (the BPE ids from the merges below, the sentence-piece
ids from python3-sentencepiece), the greedy and 4-beam decodes of tools/bart_reference.py (64-bit)
with their texts; for "bart_zeroshot", the single and joint scores of each case.
Needs python3-torch and python3-sentencepiece.
"""
import json
import os
import sys

import torch
from sentencepiece import sentencepiece_model_pb2 as spm_pb2
import sentencepiece as spm

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gen_bart_fixtures as gb  # noqa: E402
from bart_reference import Reference  # noqa: E402

DEFAULT_OUT = os.path.join(HERE, "..", "tests", "fixtures", "bart_tasks")

# ----- byte-level BPE --------------------------------------------------------------------------

BPE_SPECIAL = ["<s>", "<pad>", "</s>", "<unk>"]
BPE_CHARS = ["a", "c", "e", "h", "i", "n", "o", "r", "s", "t", ".", "\u0120"]
BPE_MERGES = [("\u0120", "t"), ("h", "e"), ("\u0120t", "he"), ("i", "s"), ("\u0120", "is"),
              ("o", "n"), ("\u0120", "on"), ("a", "t"), ("c", "at"), ("\u0120", "cat"),
              ("h", "at"), ("\u0120", "hat"), ("\u0120", "a"), ("r", "a"), ("ra", "i"),
              ("rai", "n"), ("\u0120", "rain"), ("t", "h"), ("th", "e"), ("th", "is"),
              ("\u0120t", "h"), ("\u0120th", "is"), ("e", "s"), ("n", "o")]


def bpe_vocab():
    terms = BPE_SPECIAL + BPE_CHARS + [a + b for a, b in BPE_MERGES]
    assert len(terms) == gb.VOCAB and len(set(terms)) == len(terms)
    return {t: i for i, t in enumerate(terms)}


def bpe_word(word):
    ranks = {m: r for r, m in enumerate(BPE_MERGES)}
    parts = list(word)
    while True:
        pairs = [(ranks.get((parts[i], parts[i + 1]), len(ranks)), i) for i in range(len(parts) - 1)]
        if not pairs or min(pairs)[0] == len(ranks):
            return parts
        best = BPE_MERGES[min(pairs)[0]]
        out, i = [], 0
        while i < len(parts):
            if i + 1 < len(parts) and (parts[i], parts[i + 1]) == best:
                out.append(parts[i] + parts[i + 1])
                i += 2
            else:
                out.append(parts[i])
                i += 1
        parts = out


def bpe_encode(text):
    """Lower-case letters, single blanks and '.' only: words and '.' runs, a blank joins the next."""
    vocab = bpe_vocab()
    words, cur = [], ""
    for ch in text:
        if ch == " ":
            if cur:
                words.append(cur)
            cur = "\u0120"
        elif ch == "." and cur and cur[-1] != ".":
            if cur != "\u0120":
                words.append(cur)
                cur = ""
            cur += "."
        else:
            if cur.endswith(".") and ch != ".":
                words.append(cur)
                cur = ""
            cur += ch
    if cur:
        words.append(cur)
    ids = []
    for w in words:
        ids += [vocab[p] for p in bpe_word(w)]
    return ids


def bpe_decode(ids, special):
    inv = {i: t for t, i in bpe_vocab().items()}
    return "".join(inv[i] for i in ids if i not in special).replace("\u0120", " ")


def write_bpe(folder):
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(bpe_vocab(), f, ensure_ascii=False)
    with open(os.path.join(folder, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")
        for a, b in BPE_MERGES:
            f.write("%s %s\n" % (a, b))


# ----- sentence-piece --------------------------------------------------------------------------

SP_WORDS = ["\u2581the", "\u2581cat", "\u2581is", "\u2581on", "\u2581hat", "\u2581a", "\u2581rain",
            "\u2581this", "\u2581no"]
SP_PARTS = [".", "\u2581", "t", "h", "e", "c", "a", "i", "s", "o", "n", "r", "at", "he", "in",
            "th", "\u2581t", "\u2581c", "\u2581h", "\u2581r", "es", "on", "er", "\u2581s", "x", "is",
            "an", "en"]


def sp_model(specials, unk, pad, bos, eos, n_pieces):
    m = spm_pb2.ModelProto()
    m.trainer_spec.model_type = spm_pb2.TrainerSpec.UNIGRAM
    m.trainer_spec.unk_id, m.trainer_spec.pad_id = unk, pad
    m.trainer_spec.bos_id, m.trainer_spec.eos_id = bos, eos
    m.normalizer_spec.name = "identity"
    m.normalizer_spec.add_dummy_prefix = True
    m.normalizer_spec.remove_extra_whitespaces = True
    m.normalizer_spec.escape_whitespaces = True
    for text, kind in specials:
        p = m.pieces.add()
        p.piece, p.score, p.type = text, 0.0, kind
    normal = (SP_WORDS + SP_PARTS)[:n_pieces - len(specials)]
    for text in normal:
        p = m.pieces.add()
        p.piece = text
        p.score = -2.0 - 4.0 / len(text) - 0.01 * len(m.pieces)
        p.type = spm_pb2.ModelProto.SentencePiece.NORMAL
    return m


def write_marian(folder):
    kinds = spm_pb2.ModelProto.SentencePiece
    m = sp_model([("<unk>", kinds.UNKNOWN), ("<s>", kinds.CONTROL), ("</s>", kinds.CONTROL)],
                 unk=0, pad=-1, bos=1, eos=2, n_pieces=3 + 37)
    with open(os.path.join(folder, "source.spm"), "wb") as f:
        f.write(m.SerializeToString())
    terms = ["</s>", "<unk>"] + [p.piece for p in m.pieces[3:]][:37] + ["<pad>"]
    assert len(terms) == gb.VOCAB
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump({t: i for i, t in enumerate(terms)}, f, ensure_ascii=False)
    sp = spm.SentencePieceProcessor(model_file=os.path.join(folder, "source.spm"))
    vocab = {t: i for i, t in enumerate(terms)}
    return (lambda text: [vocab.get(p, 1) for p in sp.encode(text, out_type=str)] + [0],
            lambda ids, special: sp_join([terms[i] for i in ids if i not in special]))


# "spiece.model" of Pegasus: its term table puts the 103 names "<mask_1>", "<mask_2>", "<unk_2>"
# ... "<unk_102>" after the first two pieces, so piece k >= 2 has the id k + 103.
PEGASUS_PIECES = 24
PEGASUS_VOCAB = PEGASUS_PIECES + 103


def write_pegasus(folder):
    kinds = spm_pb2.ModelProto.SentencePiece
    m = sp_model([("<pad>", kinds.CONTROL), ("</s>", kinds.CONTROL), ("<unk>", kinds.UNKNOWN)],
                 unk=2, pad=0, bos=-1, eos=1, n_pieces=PEGASUS_PIECES)
    with open(os.path.join(folder, "spiece.model"), "wb") as f:
        f.write(m.SerializeToString())
    sp = spm.SentencePieceProcessor(model_file=os.path.join(folder, "spiece.model"))
    pieces = [p.piece for p in m.pieces]
    terms = pieces[:2] + ["<mask_1>", "<mask_2>"] + ["<unk_%d>" % i for i in range(2, 103)] + pieces[2:]
    assert len(terms) == PEGASUS_VOCAB
    return (lambda text: [i if i < 2 else i + 103 for i in sp.encode(text)] + [1],
            lambda ids, special: sp_join([terms[i] for i in ids if i not in special]))


def sp_join(pieces):
    out = ""
    for k, p in enumerate(pieces):
        if p.startswith("\u2581"):
            p = ("" if k == 0 else " ") + p[1:]
        out += p
    return out


# ----- folders ---------------------------------------------------------------------------------

GEN_TEXTS = ["the cat is on the hat.", "this rain is no rain", "a cat", ""]
ZS_CASES = [
    {"premise": "the cat is on the hat.", "template": "this is {}.",
     "labels": ["rain", "a cat", "the hat", "no"]},
    {"premise": "this rain", "template": "{} is {}", "labels": ["cat", "hat"]},
    {"premise": "a cat is on a hat", "template": "this is {}.", "labels": ["rain"]},
]


def model_folder(out, name, family, arch, g, labels=None):
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    cfg = gb.base_config(family, arch)
    sd = gb.state(g, cfg, family)
    if labels:
        cfg["id2label"] = {str(i): l for i, l in enumerate(labels)}
        cfg["label2id"] = {l: i for i, l in enumerate(labels)}
        cfg["_num_labels"] = len(labels)
        d = gb.D
        sd["classification_head.dense.weight"] = torch.randn(d, d, generator=g) * 0.4
        sd["classification_head.dense.bias"] = torch.randn(d, generator=g) * 0.4
        sd["classification_head.out_proj.weight"] = torch.randn(len(labels), d, generator=g) * 0.4
        sd["classification_head.out_proj.bias"] = torch.randn(len(labels), generator=g) * 0.4
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
        f.write("\n")
    torch.save(sd, os.path.join(folder, "pytorch_model.bin"))
    return folder, Reference(sd, cfg, torch.float64), cfg


def generation_cases(ref, cfg, encode, decode):
    special = {cfg.get(k, 0) for k in ("eos_token_id", "bos_token_id", "pad_token_id",
                                "decoder_start_token_id")}
    cases = []
    with torch.no_grad():
        for text in GEN_TEXTS:
            ids = encode(text)
            case = {"text": text, "ids": ids}
            for name, beams in (("greedy", 1), ("beam4", 4)):
                hyps = ref.generate(ids, beams)
                case[name] = {"sequences": [h[0] for h in hyps], "scores": [h[1] for h in hyps],
                              "texts": [decode(h[0], special) for h in hyps]}
            cases.append(case)
    return cases


def write_expected(folder, data):
    with open(os.path.join(folder, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(data, f, separators=(",", ":"), ensure_ascii=False)
        f.write("\n")


def main(argv):
    out = argv[1] if len(argv) > 1 else DEFAULT_OUT
    g = torch.Generator().manual_seed(1717)

    folder, ref, cfg = model_folder(out, "bart_generation", "bart", "BartForConditionalGeneration", g)
    write_bpe(folder)
    write_expected(folder, {"cases": generation_cases(ref, cfg, lambda t: [0] + bpe_encode(t) + [2],
                                                      bpe_decode)})

    folder, ref, cfg = model_folder(out, "marian", "marian", "MarianMTModel", g)
    encode, decode = write_marian(folder)
    write_expected(folder, {"cases": generation_cases(ref, cfg, encode, decode)})

    gb.VOCAB = PEGASUS_VOCAB
    folder, ref, cfg = model_folder(out, "pegasus", "pegasus", "PegasusForConditionalGeneration", g)
    encode, decode = write_pegasus(folder)
    write_expected(folder, {"cases": generation_cases(ref, cfg, encode, decode)})
    gb.VOCAB = 40

    folder, ref, cfg = model_folder(out, "bart_zeroshot", "bart", "BartForSequenceClassification", g,
                                    labels=["contradiction", "neutral", "entailment"])
    write_bpe(folder)
    entail, contra = cfg["label2id"]["entailment"], cfg["label2id"]["contradiction"]
    cases = []
    with torch.no_grad():
        for c in ZS_CASES:
            premise = [0] + bpe_encode(c["premise"]) + [2]
            single, entail_logits, hyp_ids = [], [], []
            for label in c["labels"]:
                hyp = [2] + bpe_encode(c["template"].replace("{}", label)) + [2]
                logits = ref.classify(premise + hyp)
                pair = torch.softmax(torch.stack([logits[entail], logits[contra]]), 0)
                single.append(float(pair[0]))
                entail_logits.append(logits[entail])
                hyp_ids.append(hyp)
            joint = torch.softmax(torch.stack(entail_logits), 0).tolist() if entail_logits else []
            cases.append(dict(c, premise_ids=premise, hypothesis_ids=hyp_ids, single=single,
                              joint=joint))
    write_expected(folder, {"cases": cases})


if __name__ == "__main__":
    main(sys.argv)
