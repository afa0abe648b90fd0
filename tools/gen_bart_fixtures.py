#!/usr/bin/python3
"""Makes tiny BART-, Marian- and Pegasus-shaped model folders with random weights, and the
outputs that a converted model must give on them.

    tools/gen_bart_fixtures.py [OUT_DIR]     # default: tests/fixtures/bart

Each folder holds "config.json", "pytorch_model.bin" (the real checkpoint names and layouts: tied
token tables, learned position tables with two extra rows for BART, sinusoid tables for Marian and
Pegasus, "final_logits_bias" of shape 1 x vocab) and "expected.json" with, per input, the encoder
states, the teacher-forced decoder states, the classification logits (classification head only)
and the greedy and 4-beam decodes of tools/bart_reference.py (64-bit). The BART configurations
carry the structure flags; the Marian and Pegasus ones leave them out, as newer conversions do.
"broken" holds two checkpoints for the "bart_generation" configuration that cannot be converted:
one without the token table, one without the projections of an attention.
Needs python3-torch.
"""
import collections
import json
import math
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bart_reference import Reference, sinusoids  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "tests", "fixtures", "bart")

VOCAB, D, FFN, MAX_POS, MAX_LEN = 40, 16, 24, 40, 12

INPUTS = [[5, 17, 9, 33, 2], [12, 2], [7, 8, 9, 10, 11, 12, 13, 2], [31]]


def attention_state(g, prefix, rnd):
    sd = collections.OrderedDict()
    for part in ("k_proj", "v_proj", "q_proj", "out_proj"):
        sd["%s.%s.weight" % (prefix, part)] = rnd(D, D)
        sd["%s.%s.bias" % (prefix, part)] = rnd(D)
    return sd


def norm_state(prefix, rnd):
    return {prefix + ".weight": 1 + rnd(D) * 0.3, prefix + ".bias": rnd(D) * 0.3}


def state(g, cfg, family):
    def rnd(*shape):
        return torch.randn(*shape, generator=g) * 0.4

    sd = collections.OrderedDict()
    shared = rnd(VOCAB, D)
    sd["model.shared.weight"] = shared
    for side in ("encoder", "decoder"):
        sd["model.%s.embed_tokens.weight" % side] = shared  # tied: one storage
        if family == "bart":
            sd["model.%s.embed_positions.weight" % side] = rnd(MAX_POS + 2, D)
        else:
            sd["model.%s.embed_positions.weight" % side] = sinusoids(MAX_POS, D, torch.float32)
        layers = cfg["%s_layers" % side]
        for layer in range(layers):
            pre = "model.%s.layers.%d" % (side, layer)
            sd.update(attention_state(g, pre + ".self_attn", rnd))
            sd.update(norm_state(pre + ".self_attn_layer_norm", rnd))
            if side == "decoder":
                sd.update(attention_state(g, pre + ".encoder_attn", rnd))
                sd.update(norm_state(pre + ".encoder_attn_layer_norm", rnd))
            sd[pre + ".fc1.weight"], sd[pre + ".fc1.bias"] = rnd(FFN, D), rnd(FFN)
            sd[pre + ".fc2.weight"], sd[pre + ".fc2.bias"] = rnd(D, FFN), rnd(D)
            sd.update(norm_state(pre + ".final_layer_norm", rnd))
        if family == "bart":
            sd.update(norm_state("model.%s.layernorm_embedding" % side, rnd))
        if family == "pegasus":
            sd.update(norm_state("model.%s.layer_norm" % side, rnd))
    sd["final_logits_bias"] = rnd(1, VOCAB)
    sd["final_logits_bias"][0, cfg["eos_token_id"]] += 2.5  # some decodes end before the limit
    sd["lm_head.weight"] = shared
    return sd


def base_config(family, arch):
    cfg = {
        "architectures": [arch],
        "model_type": family,
        "vocab_size": VOCAB,
        "d_model": D,
        "encoder_layers": 2,
        "decoder_layers": 2,
        "encoder_attention_heads": 4,
        "decoder_attention_heads": 2 if family == "marian" else 4,
        "encoder_ffn_dim": FFN,
        "decoder_ffn_dim": FFN,
        "max_position_embeddings": MAX_POS,
        "max_length": MAX_LEN,
        "num_beams": 4,
        "length_penalty": 1.0,
        "early_stopping": False,
        "dropout": 0.1,
        "attention_dropout": 0.0,
        "init_std": 0.02,
        "is_encoder_decoder": True,
    }
    if family == "bart":
        cfg.update({"activation_function": "gelu", "pad_token_id": 1, "bos_token_id": 0,
                    "eos_token_id": 2, "decoder_start_token_id": 2, "normalize_before": False,
                    "normalize_embedding": True, "add_final_layer_norm": False,
                    "static_position_embeddings": False, "scale_embedding": False})
    elif family == "marian":
        cfg.update({"activation_function": "swish", "pad_token_id": VOCAB - 1, "eos_token_id": 0,
                    "decoder_start_token_id": VOCAB - 1, "bos_token_id": 0,
                    "scale_embedding": True})
    else:
        cfg.update({"activation_function": "relu", "pad_token_id": 0, "eos_token_id": 1,
                    "decoder_start_token_id": 0, "scale_embedding": True})
    return cfg


def flat(t):
    return [float(v) for v in t.reshape(-1)]


def decodes(ref, ids):
    out = {}
    for name, beams in (("greedy", 1), ("beam4", 4)):
        hyps = ref.generate(ids, beams)
        out[name] = {"sequences": [h[0] for h in hyps], "scores": [h[1] for h in hyps]}
    return out


def finite_or_none(t):
    return [float(v) if math.isfinite(float(v)) else None for v in t.reshape(-1)]


def several_tokens(ref, ids):
    """A decoding step fed several tokens at once (empty cache), then one more token with the
    cache it returned: the log-probabilities of the step's first state and of the next token's.
    -inf is written as null."""
    enc = ref.encode(torch.tensor([ids]))
    tokens = [ref.cfg["decoder_start_token_id"], 4, 7]
    states, cache = ref.decode(enc, torch.tensor([tokens]), 0)
    first = ref.log_probs(states[:, 0], 1)
    nxt, _ = ref.decode(enc, torch.tensor([[9]]), len(tokens), cache)
    return {"tokens": tokens, "next_token": 9, "first": finite_or_none(first[0]),
            "next": finite_or_none(ref.log_probs(nxt[:, 0], len(tokens) + 1)[0])}


def write_folder(out, name, family, arch, g, labels=None):
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    cfg = base_config(family, arch)
    sd = state(g, cfg, family)
    if labels:
        cfg["id2label"] = {str(i): l for i, l in enumerate(labels)}
        cfg["label2id"] = {l: i for i, l in enumerate(labels)}
        cfg["_num_labels"] = len(labels)
        sd["classification_head.dense.weight"] = torch.randn(D, D, generator=g) * 0.4
        sd["classification_head.dense.bias"] = torch.randn(D, generator=g) * 0.4
        sd["classification_head.out_proj.weight"] = torch.randn(len(labels), D, generator=g) * 0.4
        sd["classification_head.out_proj.bias"] = torch.randn(len(labels), generator=g) * 0.4
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
        f.write("\n")
    torch.save(sd, os.path.join(folder, "pytorch_model.bin"))
    ref = Reference(sd, cfg, torch.float64)
    cases = []
    with torch.no_grad():
        for ids in INPUTS:
            case = {"ids": ids, "encoder": flat(ref.encode(torch.tensor([ids]))[0]),
                    "decoder": flat(ref.teacher_forced(ids))}
            if labels:
                case["logits"] = flat(ref.classify(ids))
            else:
                case.update(decodes(ref, ids))
                if not cases:
                    case["several_tokens"] = several_tokens(ref, ids)
            cases.append(case)
    with open(os.path.join(folder, "expected.json"), "w") as f:
        json.dump({"architecture": arch, "inputs": cases}, f, separators=(",", ":"))
        f.write("\n")
    return sd


def write_broken(out, sd):
    """Checkpoints for the configuration of "bart_generation" that cannot be converted."""
    folder = os.path.join(out, "broken")
    os.makedirs(folder, exist_ok=True)
    no_shared = collections.OrderedDict((k, v) for k, v in sd.items() if k != "model.shared.weight")
    torch.save(no_shared, os.path.join(folder, "no_shared.bin"))
    cut = "model.decoder.layers.1.encoder_attn."
    no_projection = collections.OrderedDict(
        (k, v) for k, v in sd.items()
        if not (k.startswith(cut) and k.split(".")[-2] in ("q_proj", "k_proj", "v_proj")))
    torch.save(no_projection, os.path.join(folder, "no_projection.bin"))


def main(argv):
    out = argv[1] if len(argv) > 1 else DEFAULT_OUT
    g = torch.Generator().manual_seed(16)
    bart = write_folder(out, "bart_generation", "bart", "BartForConditionalGeneration", g)
    write_folder(out, "bart_classification", "bart", "BartForSequenceClassification", g,
                 labels=["contradiction", "neutral", "entailment"])
    write_folder(out, "marian", "marian", "MarianMTModel", g)
    write_folder(out, "pegasus", "pegasus", "PegasusForConditionalGeneration", g)
    write_broken(out, bart)


if __name__ == "__main__":
    main(sys.argv)
