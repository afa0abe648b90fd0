#!/usr/bin/python3
"""Generation benchmark helpers: a Marian-shaped model folder at the real size with random
weights, and the same model decoded by the torch reference (tools/bart_reference.py) with its own
key/value cache.

    tools/bench_bart_model.py make FOLDER
        Writes config.json, pytorch_model.bin (6 + 6 layers, d_model 512, 8 heads, FFN 2048,
        58,101 tokens, sinusoid positions, swish) and inputs.json: 50 token-id lists of 15 to 30
        ids, each ending with the end token, as English sentences tokenize.
    tools/bench_bart_model.py torch FOLDER INPUTS.json BEAMS NEW_TOKENS THREADS
        Loads the model once, then decodes every input of INPUTS.json in 32 bits with BEAMS beams
        for exactly NEW_TOKENS steps (no end token; 2 x BEAMS best candidates per step, the
        beams' caches reordered by parent) at THREADS intra-op threads, and prints one JSON line
        like the C++ benchmark's. BEAMS and THREADS may be comma-separated lists: one run (and one
        line) per pair.
"""
import json
import math
import os
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bart_reference import Reference, sinusoids  # noqa: E402

VOCAB, D, FFN, LAYERS, HEADS, MAX_POS = 58101, 512, 2048, 6, 8, 512


def make(folder):
    os.makedirs(folder, exist_ok=True)
    g = torch.Generator().manual_seed(58101)

    def rnd(*shape, std=0.02):
        return torch.randn(*shape, generator=g) * std

    sd = {}
    shared = rnd(VOCAB, D, std=0.05)
    sd["model.shared.weight"] = shared
    for side in ("encoder", "decoder"):
        sd["model.%s.embed_tokens.weight" % side] = shared
        sd["model.%s.embed_positions.weight" % side] = sinusoids(MAX_POS, D, torch.float32)
        for layer in range(LAYERS):
            pre = "model.%s.layers.%d" % (side, layer)
            attns = ["self_attn"] + (["encoder_attn"] if side == "decoder" else [])
            for a in attns:
                for part in ("k_proj", "v_proj", "q_proj", "out_proj"):
                    sd["%s.%s.%s.weight" % (pre, a, part)] = rnd(D, D, std=0.04)
                    sd["%s.%s.%s.bias" % (pre, a, part)] = rnd(D)
                sd["%s.%s_layer_norm.weight" % (pre, a)] = 1 + rnd(D)
                sd["%s.%s_layer_norm.bias" % (pre, a)] = rnd(D)
            sd[pre + ".fc1.weight"], sd[pre + ".fc1.bias"] = rnd(FFN, D, std=0.04), rnd(FFN)
            sd[pre + ".fc2.weight"], sd[pre + ".fc2.bias"] = rnd(D, FFN, std=0.04), rnd(D)
            sd[pre + ".final_layer_norm.weight"] = 1 + rnd(D)
            sd[pre + ".final_layer_norm.bias"] = rnd(D)
    sd["final_logits_bias"] = torch.zeros(1, VOCAB)
    sd["lm_head.weight"] = shared
    torch.save(sd, os.path.join(folder, "pytorch_model.bin"))
    cfg = {
        "architectures": ["MarianMTModel"], "model_type": "marian", "activation_function": "swish",
        "d_model": D, "encoder_layers": LAYERS, "decoder_layers": LAYERS,
        "encoder_attention_heads": HEADS, "decoder_attention_heads": HEADS,
        "encoder_ffn_dim": FFN, "decoder_ffn_dim": FFN, "max_position_embeddings": MAX_POS,
        "vocab_size": VOCAB, "pad_token_id": VOCAB - 1, "eos_token_id": 0,
        "decoder_start_token_id": VOCAB - 1, "bos_token_id": 0, "scale_embedding": True,
        "num_beams": 4, "max_length": 512, "is_encoder_decoder": True,
    }
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    inputs = []
    for i in range(50):
        n = 15 + int(torch.randint(0, 16, (1,), generator=g))
        ids = torch.randint(10, 30000, (n - 1,), generator=g).tolist() + [0]
        inputs.append(ids)
    with open(os.path.join(folder, "inputs.json"), "w") as f:
        json.dump(inputs, f)


def decode(ref, ids, beams, new_tokens):
    enc = ref.encode(torch.tensor([ids]))
    pad = ref.cfg["pad_token_id"]
    bias = ref.p["final_logits_bias"].reshape(-1)
    last = torch.tensor([[ref.cfg["decoder_start_token_id"]]])
    scores = torch.zeros(1)
    cache = None
    steps = 0
    for step in range(new_tokens):
        b = last.shape[0]
        states, cache = ref.decode(enc.expand(b, -1, -1), last, step, cache)
        logits = states[:, 0] @ ref.shared.T + bias
        logits[:, pad] = float("-inf")
        lp = torch.log_softmax(logits, dim=-1) + scores[:, None]
        top = torch.topk(lp.reshape(-1), 2 * beams)
        idx = top.indices[:beams]
        parents = torch.div(idx, lp.shape[1], rounding_mode="floor")
        scores = top.values[:beams]
        last = (idx % lp.shape[1])[:, None]
        cache = [tuple(t.index_select(0, parents) for t in layer) for layer in cache]
        steps += 1
    return steps


def bench_torch(folder, inputs_path, beams_list, new_tokens, threads_list):
    """Loads the model once and decodes the inputs for each number of beams and each thread
    count, printing one JSON line per run."""
    with open(os.path.join(folder, "config.json")) as f:
        cfg = json.load(f)
    with open(inputs_path) as f:
        inputs = json.load(f)
    sd = torch.load(os.path.join(folder, "pytorch_model.bin"))
    ref = Reference(sd, cfg, torch.float32)
    del sd
    for beams in beams_list:
        for threads in threads_list:
            torch.set_num_threads(threads)
            steps = 0
            with torch.inference_mode():
                decode(ref, inputs[0], beams, 4)  # warm-up
                start = time.time()
                for ids in inputs:
                    steps += decode(ref, ids, beams, new_tokens)
                seconds = time.time() - start
            tokens = len(inputs) * new_tokens
            print(json.dumps({"engine": "torch", "beams": beams, "threads": threads,
                              "inputs": len(inputs), "steps": steps, "seconds": round(seconds, 3),
                              "tokens_per_second": round(tokens / seconds, 2),
                              "ms_per_step": round(1000 * seconds / steps, 3)}), flush=True)


def ints(text):
    return [int(v) for v in text.split(",")]


def main(argv):
    if len(argv) == 3 and argv[1] == "make":
        make(argv[2])
    elif len(argv) == 7 and argv[1] == "torch":
        bench_torch(argv[2], argv[3], ints(argv[4]), int(argv[5]), ints(argv[6]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
